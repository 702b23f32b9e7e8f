// ini_store.cpp -- TIniStore: private-profile reading, and writing that touches one line only.
#include "update/ini_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "base/text.h"
#include "platform/error.h"
#include "platform/os.h"

namespace kestrun {

namespace {

constexpr std::string_view kUtf7Prefix = "UTF7-coded:";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// nullopt: the file does not exist.
std::optional<std::string> ReadAll(const std::string& fileName) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(fileName.c_str(), "rbe"), &std::fclose);
    if (!f) {
        if (errno == ENOENT) return std::nullopt;
        throw Error("Die Datei \"" + fileName + "\" kann nicht gelesen werden: " + std::strerror(errno));
    }
    std::string bytes;
    char buf[16384];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) bytes.append(buf, n);
    if (std::ferror(f.get()))
        throw Error("Die Datei \"" + fileName + "\" kann nicht gelesen werden: " + std::strerror(errno ? errno : EIO));
    return bytes;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}


enum class Kind { Other, Section, Key };

struct Line {
    std::size_t start = 0;  // first byte
    std::size_t end = 0;    // one past the last byte before the line ending
    std::size_t next = 0;   // first byte of the following line
    Kind kind = Kind::Other;
    std::string name;         // section or key name, decoded to UTF-8
    std::size_t valueAt = 0;  // key lines: first byte of the value (after "=" and blanks, if any)
};

// The file as bytes, cut into lines; names are compared decoded, positions stay byte offsets.
struct Parsed {
    std::string bytes;
    bool utf8 = true;  // else Windows-1252
    std::vector<Line> lines;

    std::string Decode(std::string_view raw) const { return utf8 ? std::string(raw) : text::Cp1252ToUtf8(raw); }
};

Parsed Parse(std::string bytes) {
    Parsed p;
    p.bytes = std::move(bytes);
    std::size_t pos = p.bytes.compare(0, kBom.size(), kBom) == 0 ? kBom.size() : 0;
    p.utf8 = text::IsValidUtf8(std::string_view(p.bytes).substr(pos));
    const std::string_view all(p.bytes);
    while (pos < all.size()) {
        Line line;
        line.start = pos;
        std::size_t nl = all.find('\n', pos);
        line.next = nl == std::string_view::npos ? all.size() : nl + 1;
        line.end = nl == std::string_view::npos ? all.size() : nl;
        if (line.end > line.start && all[line.end - 1] == '\r') --line.end;
        std::string_view content = Trim(all.substr(line.start, line.end - line.start));
        if (!content.empty() && content.front() == '[') {
            std::string_view inner = content.substr(1);
            inner = inner.substr(0, inner.find(']'));
            line.kind = Kind::Section;
            line.name = p.Decode(Trim(inner));
        } else if (auto eq = all.substr(line.start, line.end - line.start).find('=');
                   eq != std::string_view::npos) {
            line.kind = Kind::Key;
            line.name = p.Decode(Trim(all.substr(line.start, eq)));
            std::size_t v = line.start + eq + 1;
            while (v < line.end && IsBlank(all[v])) ++v;
            line.valueAt = v < line.end ? v : line.start + eq + 1;
        }
        p.lines.push_back(std::move(line));
        pos = p.lines.back().next;
    }
    return p;
}

// Where a key lives: the first section of that name, and the first key of that name in it.
struct Location {
    std::optional<std::size_t> section;   // index of the header line
    std::optional<std::size_t> key;       // index of the key line
    std::optional<std::size_t> lastKey;   // last key line of the section
};

Location Find(const Parsed& p, const std::string& section, const std::string& key) {
    Location loc;
    for (std::size_t i = 0; i < p.lines.size(); ++i) {
        const Line& line = p.lines[i];
        if (line.kind == Kind::Section) {
            if (loc.section) break;  // the section ended; later duplicates of it are not read
            if (text::EqualsIgnoringAsciiCase(line.name, section)) loc.section = i;
        } else if (line.kind == Kind::Key && loc.section) {
            loc.lastKey = i;
            if (!loc.key && text::EqualsIgnoringAsciiCase(line.name, key)) loc.key = i;
        }
    }
    return loc;
}

std::string ValueOf(const Parsed& p, const Line& line) {
    std::string_view v = Trim(std::string_view(p.bytes).substr(line.valueAt, line.end - line.valueAt));
    // As the private-profile functions do, one pair of enclosing quotes is dropped.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return p.Decode(v);
}

bool IsAscii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// The bytes of a name in the file's own encoding.
std::string EncodeName(const Parsed& p, const std::string& name, const std::string& fileName) {
    if (IsAscii(name) || p.utf8) return name;
    if (auto cp = text::Utf8ToCp1252(name)) return *cp;
    throw Error("Der Name \"" + name + "\" kann in \"" + fileName + "\" nicht gespeichert werden.");
}

// The bytes of a value: UTF-8 in a UTF-8 file; in a Windows-1252 file its own bytes when it has
// them, else the "UTF7-coded:" form that readers decode again.
std::string EncodeValue(const Parsed& p, const std::string& value) {
    bool prefixed = value.compare(0, kUtf7Prefix.size(), kUtf7Prefix) == 0;
    if (!prefixed && IsAscii(value)) return value;
    if (!prefixed && p.utf8) return value;
    if (!prefixed) {
        if (auto cp = text::Utf8ToCp1252(value)) return *cp;
    }
    return std::string(kUtf7Prefix) + text::Utf8ToUtf7(value);
}

void Check(bool ok, const std::string& what, const std::string& fileName) {
    if (!ok) throw Error(what + " kann nicht in \"" + fileName + "\" geschrieben werden.");
}

}  // namespace

void TIniStore::Open() { ++openCount_; }

void TIniStore::Close() {
    if (openCount_ > 0) --openCount_;
}

std::string TIniStore::ReadString(const std::string& section, const std::string& key, const std::string& def) {
    std::optional<std::string> bytes = ReadAll(FileName);
    if (!bytes) return def;
    Parsed p = Parse(std::move(*bytes));
    Location loc = Find(p, section, key);
    if (!loc.key) return def;
    std::string value = ValueOf(p, p.lines[*loc.key]);
    if (value.compare(0, kUtf7Prefix.size(), kUtf7Prefix) != 0) return value;
    try {
        return text::Utf7ToUtf8(std::string_view(value).substr(kUtf7Prefix.size()));
    } catch (const Error&) {
        std::throw_with_nested(
            Error("Der Wert von \"" + key + "\" in [" + section + "] der Datei \"" + FileName + "\" ist ungültig."));
    }
}

void TIniStore::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    // A line break or a bracket in the wrong place would add keys or sections the caller never wrote.
    Check(!section.empty() && section.find_first_of("]\r\n") == std::string::npos, "Der Abschnitt \"" + section + "\"",
          FileName);
    Check(!Trim(key).empty() && key.find_first_of("=\r\n") == std::string::npos && Trim(key).front() != '[',
          "Der Schlüssel \"" + key + "\"", FileName);
    Check(value.find_first_of("\r\n") == std::string::npos, "Ein Wert mit Zeilenumbruch", FileName);
    Check(text::IsValidUtf8(section) && text::IsValidUtf8(key) && text::IsValidUtf8(value),
          "Ein Text, der kein UTF-8 ist,", FileName);

    Parsed p = Parse(ReadAll(FileName).value_or(std::string()));
    std::string& bytes = p.bytes;
    std::string eol = "\r\n";
    if (bytes.find('\n') != std::string::npos && bytes.find("\r\n") == std::string::npos) eol = "\n";
    std::string keyBytes = EncodeName(p, key, FileName);
    std::string valueBytes = EncodeValue(p, value);

    Location loc = Find(p, section, key);
    if (loc.key) {
        const Line& line = p.lines[*loc.key];
        bytes.replace(line.valueAt, line.end - line.valueAt, valueBytes);
    } else if (loc.section) {
        // After the section's last key, so blank lines and comments before the next section stay there.
        const Line& after = p.lines[loc.lastKey.value_or(*loc.section)];
        std::string entry = keyBytes + "=" + valueBytes;
        if (after.next == bytes.size() && bytes.back() != '\n') {
            bytes.insert(after.next, eol + entry);  // the last line of a file without final line end
        } else {
            bytes.insert(after.next, entry + eol);
        }
    } else {
        if (!bytes.empty() && bytes.back() != '\n') bytes += eol;
        bytes += "[" + EncodeName(p, section, FileName) + "]" + eol + keyBytes + "=" + valueBytes + eol;
    }
    platform::ReplaceFileContent(FileName, bytes);
}

}  // namespace kestrun
