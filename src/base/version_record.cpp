// version_record.cpp -- the version record placed into every program (read by the self-update
// without running the program; the layout matches kVersionMagic in update/version_info.h).

// The programs refer to nothing here, so the base layer's link options name the symbol to make the
// linker pull this object out of the static library; "used" keeps the compiler from dropping it.
extern "C" __attribute__((used, section(".kestrun.version"))) const char kestrun_version_record[] =
    "KESTRUN-VERSION-1\0FileVersion\0" KESTRUN_FILE_VERSION "\0";

#include "base/version.h"

namespace kestrun {

const char* FileVersion() { return KESTRUN_FILE_VERSION; }

}  // namespace kestrun
