// ini_store.cpp -- TIniStore: private-profile reading, and writing that touches one line only.
#include "update/ini_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/text.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/os.h"

namespace kestrun {

namespace {

constexpr std::string_view kUtf7Prefix = "UTF7-coded:";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// nullopt: the file does not exist.
std::optional<std::string> ReadAll(const std::string& fileName) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> f(platform::OpenForReading(fileName), &std::fclose);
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

enum class Encoding { Utf8, Cp1252, Utf16LE, Utf16BE };

// The file cut into lines; names are compared decoded, positions stay byte offsets. A UTF-16
// file is held as UTF-8 text and turned back into UTF-16 when it is saved.
struct Parsed {
    std::string bytes;
    Encoding encoding = Encoding::Utf8;
    bool intact = true;  // a UTF-16 file without cut or unpaired code units
    std::vector<Line> lines;

    bool Utf16() const { return encoding == Encoding::Utf16LE || encoding == Encoding::Utf16BE; }
    std::string Decode(std::string_view raw) const {
        return encoding == Encoding::Cp1252 ? text::Cp1252ToUtf8(raw) : std::string(raw);
    }
    // What goes to disk.
    std::string FileBytes() const {
        if (!Utf16()) return bytes;
        const bool be = encoding == Encoding::Utf16BE;
        return (be ? std::string("\xFE\xFF") : std::string("\xFF\xFE")) + text::Utf8ToUtf16(bytes, be);
    }
};

// Cuts text that is already in its final in-memory form (UTF-8, or Windows-1252 bytes).
Parsed ParseText(std::string bytes, Encoding encoding) {
    Parsed p;
    p.bytes = std::move(bytes);
    p.encoding = encoding;
    std::size_t pos = p.bytes.compare(0, kBom.size(), kBom) == 0 ? kBom.size() : 0;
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

// The file's bytes: UTF-16 when it begins with a UTF-16 byte-order mark, else UTF-8 (with or
// without byte-order mark) when the bytes are valid UTF-8, else Windows-1252.
Parsed Parse(std::string raw) {
    const bool le = raw.compare(0, 2, "\xFF\xFE") == 0, be = raw.compare(0, 2, "\xFE\xFF") == 0;
    if (le || be) {
        bool intact = true;
        std::string utf8 = text::Utf16ToUtf8(std::string_view(raw).substr(2), be, &intact);
        Parsed p = ParseText(std::move(utf8), be ? Encoding::Utf16BE : Encoding::Utf16LE);
        p.intact = intact;
        return p;
    }
    std::size_t skip = raw.compare(0, kBom.size(), kBom) == 0 ? kBom.size() : 0;
    const bool utf8 = text::IsValidUtf8(std::string_view(raw).substr(skip));
    return ParseText(std::move(raw), utf8 ? Encoding::Utf8 : Encoding::Cp1252);
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Where a key lives: the first section of that name, and the first key of that name in it.
struct Location {
    std::optional<std::size_t> section;   // index of the header line
    std::optional<std::size_t> key;       // index of the key line
    std::optional<std::size_t> lastKey;   // last key line of the section
};

Location Find(const Parsed& p, std::string_view section, std::string_view key) {
    section = Trim(section);
    key = Trim(key);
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

// The value as a reader gets it: blanks trimmed, one pair of enclosing quotes dropped (as the
// private-profile functions do), decoded; "UTF7-coded:" values decoded once more.
std::string ValueOf(const Parsed& p, const Line& line) {
    std::string_view v = Trim(std::string_view(p.bytes).substr(line.valueAt, line.end - line.valueAt));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return p.Decode(v);
}

std::string Unwrapped(const std::string& value) {
    if (value.compare(0, kUtf7Prefix.size(), kUtf7Prefix) != 0) return value;
    return text::Utf7ToUtf8(std::string_view(value).substr(kUtf7Prefix.size()));
}

// Every key a reader can reach, by lower-case section and key name, with what it reads
// (a value that does not decode is kept as its raw text behind a marker).
using Values = std::map<std::pair<std::string, std::string>, std::string>;

Values AllValues(const Parsed& p) {
    Values values;
    std::set<std::string> seen;
    std::optional<std::string> section;  // the section whose keys are read, if any
    for (const Line& line : p.lines) {
        if (line.kind == Kind::Section) {
            std::string name = Lower(line.name);
            section = seen.insert(name).second ? std::optional<std::string>(name) : std::nullopt;
        } else if (line.kind == Kind::Key && section) {
            auto id = std::make_pair(*section, Lower(line.name));
            if (values.count(id)) continue;
            std::string raw = ValueOf(p, line);
            try {
                values[id] = Unwrapped(raw);
            } catch (const Error&) {
                values[id] = "\x01" + raw;
            }
        }
    }
    return values;
}

bool IsAscii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// The bytes of a name in the file's own encoding.
std::string EncodeName(const Parsed& p, const std::string& name, const std::string& fileName) {
    if (IsAscii(name) || p.encoding != Encoding::Cp1252) return name;
    if (auto cp = text::Utf8ToCp1252(name)) return *cp;
    throw Error("Der Name \"" + name + "\" kann in \"" + fileName + "\" nicht gespeichert werden.");
}

// The ways a value can be written, best first: its own text in the file's encoding (in
// quotes when a reader would trim or unquote it), then the "UTF7-coded:" form, which readers
// decode again and which keeps blanks at its ends inside the code.
std::vector<std::string> ValueForms(const Parsed& p, const std::string& value) {
    std::vector<std::string> forms;
    if (value.compare(0, kUtf7Prefix.size(), kUtf7Prefix) != 0) {
        std::optional<std::string> own = value;
        if (p.encoding == Encoding::Cp1252) own = text::Utf8ToCp1252(value);
        if (own) {
            const bool edgeBlank = !own->empty() && (IsBlank(own->front()) || IsBlank(own->back()));
            const bool quoted = own->size() >= 2 && (own->front() == '"' || own->front() == '\'') &&
                                own->back() == own->front();
            forms.push_back(edgeBlank || quoted ? "\"" + *own + "\"" : *own);
        }
    }
    forms.push_back(std::string(kUtf7Prefix) + text::Utf8ToUtf7(value, true));
    return forms;
}

// The file with the key set to `valueBytes`, every other byte kept.
std::string WithValue(const Parsed& p, const std::string& section, const std::string& key,
                      const std::string& valueBytes, const std::string& fileName) {
    std::string bytes = p.bytes;
    std::string eol = "\r\n";
    if (bytes.find('\n') != std::string::npos && bytes.find("\r\n") == std::string::npos) eol = "\n";
    // A last line ending in a lone CR gets the LF that makes it a line end, not a CR more.
    auto lineEnd = [&] { return bytes.back() == '\r' ? std::string("\n") : eol; };

    Location loc = Find(p, section, key);
    if (loc.key) {
        const Line& line = p.lines[*loc.key];
        bytes.replace(line.valueAt, line.end - line.valueAt, valueBytes);
    } else if (loc.section) {
        // After the section's last key, so blank lines and comments before the next section stay there.
        const Line& after = p.lines[loc.lastKey.value_or(*loc.section)];
        std::string entry = EncodeName(p, key, fileName) + "=" + valueBytes;
        if (after.next == bytes.size() && bytes.back() != '\n') {
            bytes.insert(after.next, lineEnd() + entry);  // the last line of a file without final line end
        } else {
            bytes.insert(after.next, entry + eol);
        }
    } else {
        if (!bytes.empty() && bytes.back() != '\n') bytes += lineEnd();
        bytes += "[" + EncodeName(p, section, fileName) + "]" + eol + EncodeName(p, key, fileName) + "=" +
                 valueBytes + eol;
    }
    return bytes;
}

void Check(bool ok, const std::string& what, const std::string& fileName) {
    if (!ok) throw Error(what + " kann nicht in \"" + fileName + "\" geschrieben werden.");
}

}  // namespace

void TIniStore::Open() { ++openCount_; }

void TIniStore::Close() noexcept {
    if (openCount_ > 0) --openCount_;
}

std::string TIniStore::ReadString(const std::string& section, const std::string& key, const std::string& def) {
    std::optional<std::string> bytes = ReadAll(FileName);
    if (!bytes) return def;
    Parsed p = Parse(std::move(*bytes));
    Location loc = Find(p, section, key);
    if (!loc.key) return def;
    try {
        return Unwrapped(ValueOf(p, p.lines[*loc.key]));
    } catch (const Error&) {
        std::throw_with_nested(
            Error("Der Wert von \"" + key + "\" in [" + section + "] der Datei \"" + FileName + "\" ist ungültig."));
    }
}

void TIniStore::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    // A line break or a bracket in the wrong place would add keys or sections the caller never wrote.
    Check(!Trim(section).empty() && section.find_first_of("]\r\n") == std::string::npos,
          "Der Abschnitt \"" + section + "\"", FileName);
    Check(!Trim(key).empty() && key.find_first_of("=\r\n") == std::string::npos && Trim(key).front() != '[',
          "Der Schlüssel \"" + key + "\"", FileName);
    Check(value.find_first_of("\r\n") == std::string::npos, "Ein Wert mit Zeilenumbruch", FileName);
    Check(text::IsValidUtf8(section) && text::IsValidUtf8(key) && text::IsValidUtf8(value),
          "Ein Text, der kein UTF-8 ist,", FileName);

    Parsed p = Parse(ReadAll(FileName).value_or(std::string()));
    // Rewriting a damaged UTF-16 file would change bytes nobody asked to change.
    Check(p.intact, "Die Datei ist kein gültiges UTF-16; der Wert von \"" + key + "\"", FileName);

    // The file's encoding is guessed from its bytes, so a write can change how the whole file
    // reads (a Windows-1252 file that becomes valid UTF-8). Each form is read back before it is
    // kept: the key must read as written, and every other key as before.
    Values expected = AllValues(p);
    expected[{Lower(Trim(section)), Lower(Trim(key))}] = value;
    for (const std::string& form : ValueForms(p, value)) {
        std::string bytes = WithValue(p, section, key, form, FileName);
        Parsed q = p.Utf16() ? ParseText(bytes, p.encoding) : Parse(bytes);
        if (AllValues(q) != expected) continue;
        platform::ReplaceFileContent(FileName, q.FileBytes());
        return;
    }
    throw Error("Der Wert von \"" + key + "\" kann nicht in \"" + FileName +
                "\" geschrieben werden, ohne dass sich andere Werte der Datei ändern.");
}

}  // namespace kestrun
