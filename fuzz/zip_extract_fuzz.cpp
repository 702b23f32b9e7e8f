// zip_extract_fuzz.cpp -- fuzz target: unpacking a package. A fuzzed archive, unpacked into a
// scratch folder, writes nothing outside it, never more than the bytes allowed, and with a
// manifest's checksum either installs the expected content or keeps the old file.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "base/manifest.h"
#include "fuzz_check.h"
#include "platform/error.h"
#include "tools/zip_extract.h"

namespace {

namespace fs = std::filesystem;

// The file the seed packages carry, and what stands in the folder before.
const std::string kNew = "neuer Inhalt der Datei target.dat\n";
const std::string kNewMd5 = "6490F62019DEEF47832BD52C6A378498";
const std::string kOld = "alter Inhalt\n";
constexpr std::int64_t kCap = 4096;

std::string ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void Reset(const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directory(folder);
    WriteBytes(folder / "target.dat", kOld);
}

// Nothing but the archive and the install folder lies in the scratch folder, and the install
// folder holds plain files only, none of them a temporary one.
void CheckContained(const fs::path& scratch, const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(scratch)) {
        const std::string name = e.path().filename().string();
        KESTRUN_FUZZ_CHECK(name == "install" || name == "package.zip", "written outside the folder: " + name);
    }
    for (const auto& e : fs::directory_iterator(folder)) {
        KESTRUN_FUZZ_CHECK(e.is_regular_file() && !e.is_symlink(), "not a plain file: " + e.path().string());
        KESTRUN_FUZZ_CHECK(!kestrun::IsUpdaterTempName(e.path().filename().string()),
                           "temporary file left: " + e.path().string());
        struct stat st {};
        KESTRUN_FUZZ_CHECK(::lstat(e.path().c_str(), &st) == 0 && (st.st_mode & 07000) == 0,
                           "special mode bits: " + e.path().string());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path scratch = kestrun::fuzz::ScratchFolder("zip");
    static const fs::path folder = scratch / "install";
    static const fs::path archive = scratch / "package.zip";
    WriteBytes(archive, std::string(reinterpret_cast<const char*>(data), size));

    // As the update run installs a file of the manifest: that entry only, checked.
    Reset(folder);
    kestrun::ExtractOptions checked;
    checked.targetName = "target.dat";
    checked.expected = kestrun::ExpectedContent{kNewMd5, static_cast<std::int64_t>(kNew.size())};
    try {
        kestrun::ExtractArchive(archive.string(), folder.string(), checked);
    } catch (const kestrun::Error&) {
    }
    CheckContained(scratch, folder);
    {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
        KESTRUN_FUZZ_CHECK(names == std::set<std::string>{"target.dat"}, "a checked install wrote another file");
        const std::string got = ReadBytes(folder / "target.dat");
        KESTRUN_FUZZ_CHECK(got == kOld || got == kNew, "target.dat is neither old nor new");
    }

    // As unchecked entries are unpacked: every entry, at most kCap bytes in all.
    Reset(folder);
    kestrun::ExtractOptions unchecked;
    unchecked.maxTotalSize = kCap;
    try {
        kestrun::ExtractArchive(archive.string(), folder.string(), unchecked);
    } catch (const kestrun::Error&) {
    }
    CheckContained(scratch, folder);
    std::uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(folder))
        if (ReadBytes(e.path()) != kOld) total += e.file_size();
    KESTRUN_FUZZ_CHECK(total <= static_cast<std::uintmax_t>(kCap), "unpacked " + std::to_string(total) + " bytes");
    return 0;
}
