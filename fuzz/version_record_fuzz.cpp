// version_record_fuzz.cpp -- fuzz target: the version record reader, fed a fuzzed file in place of
// the updater. A version it reports comes from a record of the file, within the record's bounds.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "platform/error.h"
#include "update/version_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string file = kestrun::fuzz::ScratchFolder("version") + "/kestrun";
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string version;
    try {
        version = kestrun::ReadFileVersion(file);
    } catch (const kestrun::Error&) {
        return 0;
    }
    const std::string magic(kestrun::kVersionMagic, sizeof kestrun::kVersionMagic);
    KESTRUN_FUZZ_CHECK(bytes.find(magic) != std::string::npos, "a version without a record");
    KESTRUN_FUZZ_CHECK(version.size() < 4096 && version.find('\0') == std::string::npos, "a version beyond its record");
    KESTRUN_FUZZ_CHECK(version.empty() || bytes.find("FileVersion" + std::string(1, '\0') + version) != std::string::npos,
                       "a version that is not in the file: " + version);
    return 0;
}
