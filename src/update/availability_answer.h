// availability_answer.h -- the availability answer as the server sends it, reduced to the digest
// of the server's manifest that it carries.
#pragma once

#include <string>
#include <string_view>

namespace kestrun {

// The answer without the blanks, line ends and other control bytes around it; the update is
// available when this differs from the MD5 of the local "Update.inf".
inline std::string AvailabilityAnswer(std::string_view body) {
    std::size_t b = 0, e = body.size();
    while (b < e && static_cast<unsigned char>(body[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(body[e - 1]) <= 32) --e;
    return std::string(body.substr(b, e - b));
}

}  // namespace kestrun
