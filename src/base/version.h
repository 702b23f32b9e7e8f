// version.h -- the file version every Kestrun program carries, as set by the build.
#pragma once

namespace kestrun {

// "1.4.4.0": the text of the version record (the same text the self-update compares).
const char* FileVersion();

}  // namespace kestrun
