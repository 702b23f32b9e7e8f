// manifest.cpp -- the update manifest "Update.inf": parsing, the path rule, local paths and lookup.
#include "base/manifest.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "base/text.h"
#include "platform/error.h"
#include "platform/file.h"

namespace kestrun {

namespace {

// Longest name the file systems here take for one folder or file.
constexpr std::size_t kMaxNameBytes = 255;
// The server holds each file as a package named like the file with this appended.
constexpr std::string_view kPackageSuffix = ".zip";

// The segments after the leading separator; "\" and "/" both separate.
std::vector<std::string_view> PathSegments(std::string_view relPath) {
    std::vector<std::string_view> segments;
    std::size_t start = 1;  // after the leading backslash
    for (;;) {
        std::size_t cut = relPath.find_first_of("\\/", start);
        segments.push_back(relPath.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
        if (cut == std::string_view::npos) return segments;
        start = cut + 1;
    }
}

bool IsDriveLike(std::string_view seg) {
    const bool letter = !seg.empty() && ((seg[0] >= 'A' && seg[0] <= 'Z') || (seg[0] >= 'a' && seg[0] <= 'z'));
    return letter && seg.size() >= 2 && seg[1] == ':';
}

// A 64-bit decimal size; anything else counts as 0, which makes the file look changed.
std::int64_t ParseSize(const std::string& field) {
    std::int64_t value = 0;
    const char* first = field.data();
    const char* last = field.data() + field.size();
    if (first != last && *first == '+') ++first;
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || first == last) return 0;
    return value;
}

// Calls f with each line: lines end at CR, LF or CR LF; the text ends at its first NUL.
template <typename F>
void ForEachManifestLine(std::string_view text, F&& f) {
    text = text.substr(0, text.find('\0'));
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t cut = text.find_first_of("\r\n", start);
        if (cut == std::string_view::npos) {
            f(text.substr(start));
            break;
        }
        f(text.substr(start, cut - start));
        start = cut + ((text[cut] == '\r' && cut + 1 < text.size() && text[cut + 1] == '\n') ? 2 : 1);
    }
}

}  // namespace

std::string RelativePathProblem(std::string_view relPath) {
    if (relPath.empty() || relPath[0] != '\\') return "der Pfad beginnt nicht mit \"\\\"";
    if (relPath.find('\0') != std::string_view::npos) return "der Pfad enthält ein NUL-Zeichen";
    // What the manifest cannot carry: it has no escaping, and it is UTF-8 text.
    if (relPath.find_first_of("\r\n") != std::string_view::npos) return "der Pfad enthält einen Zeilenumbruch";
    // FTP transfers refuse them in a path.
    for (unsigned char c : relPath)
        if (c < 0x20) return "der Pfad enthält ein Steuerzeichen";
    if (relPath.find(';') != std::string_view::npos)
        return "der Pfad enthält \";\", das Trennzeichen des Update.inf";
    if (!text::IsValidUtf8(relPath)) return "der Pfad ist kein gültiges UTF-8";
    const std::vector<std::string_view> segments = PathSegments(relPath);
    for (const std::string_view seg : segments) {
        if (seg.empty()) return "der Pfad enthält einen leeren Abschnitt";
        if (seg == "." || seg == "..") return "der Pfad enthält \"" + std::string(seg) + "\"";
        // Names a Windows client would read as a drive; they could lead out of the local root.
        if (IsDriveLike(seg)) return "der Pfad enthält ein Laufwerk (\"" + std::string(seg.substr(0, 2)) + "\")";
        if (seg.size() > kMaxNameBytes)
            return "der Name \"" + std::string(seg) + "\" ist länger als " + std::to_string(kMaxNameBytes) + " Bytes";
        // The client removes such files and folders as leftovers of an interrupted run.
        if (IsUpdaterTempName(seg)) return "der Name ist den temporären Dateien des Updaters vorbehalten";
    }
    const std::string_view name = segments.back();
    if (name.size() + kPackageSuffix.size() > kMaxNameBytes)
        return "der Dateiname ist länger als " + std::to_string(kMaxNameBytes - kPackageSuffix.size()) +
               " Bytes, sein Paket (\"" + std::string(kPackageSuffix) + "\" angehängt) hätte keinen gültigen Namen";
    if (name == kManifestStateName || name == kUpdateStateName || name == kCheckRecordName)
        return "der Name ist den Dateien des Updaters vorbehalten";
    return "";
}

bool IsUpdaterTempName(std::string_view bareName) {
    return bareName.starts_with(".kestrun-") &&
           (bareName.ends_with(".download") || bareName.ends_with(".tmp") || bareName.ends_with(".partial"));
}

bool IsPartialBodyName(std::string_view bareName) {
    return bareName.starts_with(".kestrun-") && bareName.ends_with(".partial");
}

std::vector<std::string> SplitManifestLines(std::string_view text) {
    std::vector<std::string> lines;
    ForEachManifestLine(text, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

std::vector<std::string> SplitFields(const std::string& line, std::size_t maxFields) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        if (maxFields != 0 && fields.size() == maxFields) break;
        std::size_t cut = line.find(';', start);
        if (cut == std::string::npos) {
            fields.push_back(line.substr(start));
            break;
        }
        fields.push_back(line.substr(start, cut - start));
        start = cut + 1;
    }
    return fields;
}

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// 32 upper-case hexadecimal digits as 16 bytes; false for any other text.
bool ReadDigest(std::string_view text, unsigned char (&out)[16]) {
    if (text.size() != 32) return false;
    auto nibble = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    for (std::size_t k = 0; k < 16; ++k) {
        const int hi = nibble(text[2 * k]), lo = nibble(text[2 * k + 1]);
        if (hi < 0 || lo < 0) return false;
        out[k] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

}  // namespace

std::string TManifest::Field(std::uint32_t offset, std::uint32_t bytes) const {
    const std::string_view raw(fields_.data() + offset, bytes);
    return cp1252_ ? text::Cp1252ToUtf8(raw) : std::string(raw);
}

std::string TManifest::Path(std::size_t i) const { return Field(entries_[i].path, entries_[i].pathBytes); }

std::string TManifest::Md5(std::size_t i) const {
    const Entry& e = entries_[i];
    if (e.digest) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        std::string text(2 * sizeof e.md5, '0');
        for (std::size_t k = 0; k < sizeof e.md5; ++k) {
            text[2 * k] = kDigits[e.md5[k] >> 4];
            text[2 * k + 1] = kDigits[e.md5[k] & 15];
        }
        return text;
    }
    return Field(e.path + e.pathBytes, e.md5Bytes);
}

void TManifest::Retain(const std::vector<char>& keep) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i)
        if (keep[i]) entries_[kept++] = entries_[i];
    count_ = kept;
}

namespace {

// How much of the fetched text's end is given back at a time while its lines are taken out.
constexpr std::size_t kGiveBackBytes = std::size_t{1} << 20;

// A line of spaces and tabs (or none) is skipped; both encodings spell them alike.
bool IsBlank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

TManifest ParseManifest(std::string_view bytes) { return ParseManifest(TByteBuffer(bytes)); }

TManifest ParseManifest(TByteBuffer bytes) {
    TManifest m;
    bytes.Truncate(std::min(bytes.size(), bytes.view().find('\0')));
    if (bytes.size() > UINT32_MAX) throw Error("Update.inf ist größer als 4 GiB; es wird nicht angenommen");
    std::string_view text = bytes.view();
    std::size_t begin = 0;
    if (text.starts_with(kByteOrderMark) && text::IsValidUtf8(text.substr(kByteOrderMark.size())))
        begin = kByteOrderMark.size();
    else
        m.cp1252_ = !text::IsValidUtf8(text);
    text.remove_prefix(begin);

    std::size_t breaks = 1;
    for (std::size_t k = 0; k < text.size(); ++k)
        if (text[k] == '\n' || (text[k] == '\r' && (k + 1 == text.size() || text[k + 1] != '\n'))) ++breaks;
    const std::size_t lines = text.empty() ? 0 : breaks - (text.back() == '\n' || text.back() == '\r' ? 1 : 0);
    if (lines > kMaxManifestLines)
        throw Error("Update.inf hat mehr als " + std::to_string(kMaxManifestLines) +
                    " Zeilen, die Grenze des Updaters; es wird nicht angenommen");

    // The raw MD5 field of a line that passed the checks (it has at least three fields).
    auto md5Field = [](std::string_view raw) {
        const std::size_t first = raw.find(';');
        return raw.substr(first + 1, raw.find(';', first + 1) - first - 1);
    };

    // First every line is checked in order, so that the first bad line is the one named, and
    // what the lines keep is counted. Separators and line breaks are ASCII in both encodings.
    std::size_t entries = 0;
    std::size_t keptBytes = 0;
    std::size_t number = 0;
    std::string decoded;
    ForEachManifestLine(text, [&](std::string_view raw) {
        ++number;
        if (IsBlank(raw)) return;
        std::string_view line = raw;
        if (m.cp1252_) line = decoded = text::Cp1252ToUtf8(raw);
        auto fail = [&](const std::string& why) {
            throw Error("Update.inf, Zeile " + std::to_string(number) + " (\"" + std::string(line) + "\"): " + why);
        };
        const std::size_t first = line.find(';');
        const std::size_t second = first == std::string_view::npos ? first : line.find(';', first + 1);
        if (second == std::string_view::npos) fail("weniger als drei Felder");
        std::string reason = RelativePathProblem(line.substr(0, first));
        if (!reason.empty()) fail(reason);
        unsigned char md5[16];
        const std::string_view rawMd5 = md5Field(raw);
        ++entries;
        keptBytes += raw.find(';') + (ReadDigest(rawMd5, md5) ? 0 : rawMd5.size());
    });

    // Then the lines are taken from the last one back: each line's fields go to their place at
    // the end of a buffer of exactly their size, and the text gives back its memory behind the
    // line, so the two together stay about as large as the text was. Offsets, not pointers,
    // into the text: a shrinking block may move.
    m.fields_.Reserve(keptBytes);
    m.fields_.Grow(keptBytes);
    m.entries_ = std::make_unique_for_overwrite<TManifest::Entry[]>(entries);
    m.count_ = entries;
    std::size_t write = keptBytes;
    std::size_t stop = bytes.size();  // the end of the line being taken
    while (stop > begin) {
        const char* data = bytes.data();
        std::size_t start = stop;
        while (start > begin && data[start - 1] != '\r' && data[start - 1] != '\n') --start;
        const std::string_view raw(data + start, stop - start);
        if (!IsBlank(raw)) {
            const std::size_t first = raw.find(';');
            const std::size_t second = raw.find(';', first + 1);
            const std::size_t third = raw.find(';', second + 1);
            const std::string_view rawMd5 = raw.substr(first + 1, second - first - 1);
            TManifest::Entry& e = m.entries_[--entries];
            // Digits are ASCII in both encodings, so the raw field reads as the decoded one would.
            e.size = ParseSize(std::string(
                raw.substr(second + 1, third == std::string_view::npos ? std::string_view::npos : third - second - 1)));
            e.digest = ReadDigest(rawMd5, e.md5);
            e.pathBytes = static_cast<std::uint32_t>(first);
            e.md5Bytes = e.digest ? 0 : static_cast<std::uint32_t>(rawMd5.size());
            write -= e.pathBytes + e.md5Bytes;
            e.path = static_cast<std::uint32_t>(write);
            // The path and, when kept, the MD5 text right after it: the ";" between them dropped.
            std::memcpy(m.fields_.data() + write, raw.data(), first);
            if (!e.digest) std::memcpy(m.fields_.data() + write + first, rawMd5.data(), rawMd5.size());
        }
        if (start == begin) break;
        // The break before the line: CR LF counts once, as when the lines are split forwards.
        stop = start - 1;
        if (data[stop] == '\n' && stop > begin && data[stop - 1] == '\r') --stop;
        if (bytes.size() - stop >= kGiveBackBytes) bytes.Truncate(stop);
    }
    return m;
}

std::string LocalPathOf(const std::string& localRoot, const std::string& relPath) {
    std::filesystem::path p = platform::PathFromUtf8(localRoot);
    if (relPath.empty()) return platform::Utf8FromPath(p);
    const std::string rel = relPath[0] == '\\' || relPath[0] == '/' ? relPath : "\\" + relPath;
    for (std::string_view seg : PathSegments(rel))
        if (!seg.empty()) p /= platform::PathFromUtf8(seg);
    return platform::Utf8FromPath(p);
}

std::string CounterpartMD5(const std::vector<std::string>& other, const std::string& relPath) {
    for (const std::string& line : other) {
        std::vector<std::string> fields = SplitFields(line, 0);
        if (fields[0] == relPath) return fields.size() > 1 ? fields[1] : "";
    }
    return "";
}

}  // namespace kestrun
