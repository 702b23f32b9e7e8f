// ini_store_fuzz.cpp -- fuzz target: the INI store. An input is "section NUL key NUL value NUL file";
// the file is read, the key written, the file read back: the key reads as written and no other
// key reads differently, or the write fails and the file keeps every byte.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "fuzz_check.h"
#include "platform/error.h"
#include "update/ini_store.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string.
std::string ReadBytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Only blanks and tabs are trimmed, not '\r'; Names strips a line end's '\r' on its own.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Every section and key name the file shows, as a reader is asked for them (UTF-8).
std::vector<std::pair<std::string, std::string>> Names(const std::string& bytes) {
    std::string text;
    // FF FE and FE FF mark UTF-16, and the flag is true for FE FF. Without either mark, the bytes
    // decode as UTF-8 or CP1252.
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))
        text = kestrun::text::Utf16ToUtf8(std::string_view(bytes).substr(2), bytes[0] == '\xFE');
    else
        text = kestrun::text::DecodeUtf8OrCp1252(bytes);
    std::vector<std::pair<std::string, std::string>> names;
    std::string section;
    std::size_t pos = 0;
    // The test is `<=`, so a last line without '\n' is still seen, and an empty file gives one
    // empty line.
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string_view line = Trim(std::string_view(text).substr(pos, nl - pos));
        // The '\r' is cut after the first trim, then the line is trimmed again: "key = v \r"
        // becomes "key = v ".
        if (!line.empty() && line.back() == '\r') line = Trim(line.substr(0, line.size() - 1));
        pos = nl + 1;
        if (!line.empty() && line.front() == '[') {
            line.remove_prefix(1);
            // The section is the trimmed text between '[' and the first ']', or to the line's end
            // with no ']': "[ Tovenhall ]x" gives "Tovenhall".
            section = std::string(Trim(line.substr(0, line.find(']'))));
        } else if (auto eq = line.find('='); eq != std::string_view::npos) {
            names.emplace_back(section, std::string(Trim(line.substr(0, eq))));
        }
    }
    return names;
}

// What a reader gets; a value that does not decode is marked as such.
std::string Read(kestrun::TIniStore& ini, const std::string& section, const std::string& key) {
    try {
        // A missing key reads as this marker and a value that throws as the one below. A key that
        // vanishes or stops decoding therefore compares unequal to its earlier value.
        return ini.ReadString(section, key, "\x02(fehlt)");
    } catch (const kestrun::Error&) {
        return "\x02(ungültig)";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both are static, so the folder is made once per process and the same file is rewritten for
    // each input.
    static const std::string folder = kestrun::fuzz::ScratchFolder("ini");
    static const std::string file = folder + "/client.ini";

    std::string_view in(reinterpret_cast<const char*>(data), size);
    // The defaults stay when the input has too few NULs: "A\0B\0" gives section A, key B, the
    // default value and an empty file.
    std::string part[3] = {"Tovenhall", "LastUpdateTest", "13.12.2026"};
    for (std::string& p : part) {
        std::size_t cut = in.find('\0');
        if (cut == std::string_view::npos) break;
        p = std::string(in.substr(0, cut));
        in.remove_prefix(cut + 1);
    }
    const std::string& section = part[0];
    const std::string& key = part[1];
    const std::string& value = part[2];
    // The file is all bytes after the third NUL, further NULs included.
    const std::string before(in);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << before;
    }

    kestrun::TIniStore ini(file);
    std::map<std::pair<std::string, std::string>, std::string> was;
    // Names that repeat in the file collapse into one map entry.
    for (const auto& [s, k] : Names(before)) was[{s, k}] = Read(ini, s, k);

    bool written = true;
    try {
        ini.WriteString(section, key, value);
    } catch (const kestrun::Error&) {
        written = false;
    }
    const std::string after = ReadBytes(file);
    // Beside client.ini nothing may be left in the folder, such as a temporary file of the write.
    for (const auto& e : fs::directory_iterator(folder))
        KESTRUN_FUZZ_CHECK(e.path().filename() == "client.ini", "left behind: " + e.path().string());

    if (!written) {
        // A failed write must leave the file identical byte for byte.
        KESTRUN_FUZZ_CHECK(after == before, "a failed write changed the file");
        return 0;
    }
    KESTRUN_FUZZ_CHECK(Read(ini, section, key) == value, "[" + section + "] " + key + " does not read back as written");
    for (const auto& [name, old] : was) {
        const auto& [s, k] = name;
        // The written key is skipped, since its value is meant to change. It is matched ignoring
        // ASCII case and blanks around the section and key names.
        if (kestrun::text::EqualsIgnoringAsciiCase(std::string(Trim(s)), std::string(Trim(section))) &&
            kestrun::text::EqualsIgnoringAsciiCase(std::string(Trim(k)), std::string(Trim(key))))
            continue;
        KESTRUN_FUZZ_CHECK(Read(ini, s, k) == old, "[" + s + "] " + k + " changed with a write of [" + section + "] " + key);
    }
    return 0;
}
