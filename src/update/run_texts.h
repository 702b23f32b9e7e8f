// run_texts.h -- the progress texts of an update run ("... %d von %d  %s ").
#pragma once

#include <cstdint>
#include <string>

namespace kestrun {

// prefix + "<no> von <count>  " + path + " ", as the window's status bar shows it.
inline std::string FormatProgress(const char* prefix, std::int32_t no, std::int32_t count, const std::string& path) {
    return std::string(prefix) + std::to_string(no) + " von " + std::to_string(count) + "  " + path + " ";
}

}  // namespace kestrun
