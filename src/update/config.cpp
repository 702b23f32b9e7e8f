// config.cpp -- reading "Kestrun.ini" and forming every server address.
#include "update/dm_update.h"

namespace kestrun {

void TdmUpdate::DataModuleCreate() {}

}  // namespace kestrun
