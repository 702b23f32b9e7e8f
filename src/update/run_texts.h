// run_texts.h -- the progress texts of an update run ("... %d von %d  %s ") and the naming of the
// server a failure belongs to.
#pragma once

#include <cstdint>
#include <string>

namespace kestrun {

// prefix + "<no> von <count>  " + path + " ", as the window's status bar shows it.
inline std::string FormatProgress(const char* prefix, std::int32_t no, std::int32_t count, const std::string& path) {
    return std::string(prefix) + std::to_string(no) + " von " + std::to_string(count) + "  " + path + " ";
}

// How failures name the two servers of a run.
inline constexpr const char* kPrimaryServer = "Primärserver";
inline constexpr const char* kSecondaryServer = "Sekundärserver";

// Every line of an error text prefixed with the server it belongs to, so that a message holding
// the failures of both servers leaves no line in doubt. Empty lines stay empty.
inline std::string ServerLines(const char* server, const std::string& text) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find("\r\n", start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty()) out += std::string(server) + ": " + line;
        if (end == std::string::npos) break;
        out += "\r\n";
        start = end + 2;
    }
    return out;
}

}  // namespace kestrun
