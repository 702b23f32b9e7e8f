// os_linux.cpp -- the operating-system services on Linux.
#include "platform/os.h"

#include <climits>
#include <unistd.h>

namespace kestrun::platform {

std::string ExecutablePath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace kestrun::platform
