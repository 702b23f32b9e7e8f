// window_lookup_win32.cpp -- finding a top-level window by its window class (FindWindowW).
#include "platform/os.h"
#include "platform/win32.h"

namespace kestrun::platform {

bool TopLevelWindowExists(const std::string& className) {
    if (className.empty()) return false;
    return ::FindWindowW(WideFromUtf8(className).c_str(), nullptr) != nullptr;
}

}  // namespace kestrun::platform
