// utility.cpp -- the utility unit.
#include "app/utility.h"

#include "platform/os.h"

namespace kestrun {

std::string GetExeDir() {
    std::string path = platform::ExecutablePath();
    // "/usr/bin/kestrun" gives "/usr/bin"; a file in the root gives "/", a bare name gives ".".
    auto pos = path.find_last_of('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

}  // namespace kestrun
