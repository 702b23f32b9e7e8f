// manifest.cpp -- the update manifest "Update.inf": parsing, the path rule, local paths and lookup.
#include "base/manifest.h"

#include <charconv>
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

bool IsBlank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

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
    }
    const std::string_view name = segments.back();
    if (name.size() + kPackageSuffix.size() > kMaxNameBytes)
        return "der Dateiname ist länger als " + std::to_string(kMaxNameBytes - kPackageSuffix.size()) +
               " Bytes, sein Paket (\"" + std::string(kPackageSuffix) + "\" angehängt) hätte keinen gültigen Namen";
    // The client removes such files as leftovers of an interrupted run.
    if (IsUpdaterTempName(name)) return "der Name ist den temporären Dateien des Updaters vorbehalten";
    if (name == kManifestStateName || name == kUpdateStateName)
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

std::vector<TManifestLine> ParseManifest(std::string_view bytes) {
    bytes = bytes.substr(0, bytes.find('\0'));
    // Parsed where it lies: a large manifest is held once as text and once as lines, no more.
    std::string decoded;
    const std::string_view text = text::DecodeUtf8OrCp1252(bytes, decoded);
    std::size_t breaks = 1;
    for (std::size_t k = 0; k < text.size(); ++k)
        if (text[k] == '\n' || (text[k] == '\r' && (k + 1 == text.size() || text[k + 1] != '\n'))) ++breaks;
    const std::size_t lines = text.empty() ? 0 : breaks - (text.back() == '\n' || text.back() == '\r' ? 1 : 0);
    if (lines > kMaxManifestLines)
        throw Error("Update.inf hat mehr als " + std::to_string(kMaxManifestLines) +
                    " Zeilen, die Grenze des Updaters; es wird nicht angenommen");
    std::vector<TManifestLine> result;
    result.reserve(breaks);
    std::size_t number = 0;
    ForEachManifestLine(text, [&](std::string_view view) {
        ++number;
        const std::string line(view);
        if (IsBlank(line)) return;
        auto fail = [&](const std::string& why) {
            throw Error("Update.inf, Zeile " + std::to_string(number) + " (\"" + line + "\"): " + why);
        };
        std::vector<std::string> a = SplitFields(line, 3);
        if (a.size() < 3) fail("weniger als drei Felder");
        std::string reason = RelativePathProblem(a[0]);
        if (!reason.empty()) fail(reason);
        result.push_back({std::move(a[0]), std::move(a[1]), ParseSize(a[2])});
    });
    return result;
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
