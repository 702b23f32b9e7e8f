// resources.h -- the numbers of the resources in kestrun.exe (kestrun.rc.in).
#pragma once

namespace kestrun {
inline constexpr int kProgramIcon = 1;  // the globe with the green arrow, also the window's icon
}
