// availability_answer_fuzz.cpp -- fuzz target: the availability answer. What is compared with the
// local manifest's MD5 is a part of the answer with no blank or control byte at either end, and
// the same answer framed by line ends or blanks compares the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "update/availability_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::string answer = kestrun::AvailabilityAnswer(body);
    KESTRUN_FUZZ_CHECK(body.find(answer) != std::string::npos, "not a part of the answer");
    if (!answer.empty()) {
        KESTRUN_FUZZ_CHECK(static_cast<unsigned char>(answer.front()) > 32 && static_cast<unsigned char>(answer.back()) > 32,
                           "blank or control byte at an end");
    }
    KESTRUN_FUZZ_CHECK(kestrun::AvailabilityAnswer(" \t\r\n" + body + std::string("\r\n\0", 3)) == answer, "framing changed the answer");
    KESTRUN_FUZZ_CHECK(kestrun::AvailabilityAnswer(answer) == answer, "not stable");
    return 0;
}
