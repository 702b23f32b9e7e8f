// version_info.cpp -- finding the version record in an ELF file's section table.
#include "update/version_info.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"

namespace kestrun {

namespace {

// A record is a few dozen bytes; anything much larger is not ours.
constexpr std::uint64_t kMaxRecord = 4096;
// Upper bound on the section-name string table that Section will read into memory.
constexpr std::uint64_t kMaxNames = 1 << 20;
// Upper bound on the section count, checked after extended numbering may have replaced it with a
// full word-sized value.
constexpr std::uint32_t kMaxSections = 1 << 16;

// Reads from an ELF or PE file. Every read goes through Read, which bounds it by the size taken at
// open time. Section first sets bigEndian_ from the file header, and every later Get depends on
// that setting.
class ElfReader {
public:
    // Stores the file length once by seeking to the end. Read seeks to an absolute offset before
    // each read, so the stream position left here does not matter.
    explicit ElfReader(const std::string& file) : file_(file), in_(platform::PathFromUtf8(file), std::ios::binary) {
        if (!in_) throw Error("Die Datei " + file + " kann nicht gelesen werden");
        in_.seekg(0, std::ios::end);
        size_ = static_cast<std::uint64_t>(in_.tellg());
    }

    std::vector<unsigned char> Read(std::uint64_t offset, std::uint64_t count) {
        // Written as count > size_ - offset rather than offset + count > size_, so that a huge
        // offset or count taken from the file cannot wrap around and pass the check.
        if (offset > size_ || count > size_ - offset) Fail("verweist über das Dateiende hinaus");
        std::vector<unsigned char> buf(count);
        in_.seekg(static_cast<std::streamoff>(offset));
        if (count && !in_.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(count)))
            throw Error("Die Datei " + file_ + " kann nicht gelesen werden");
        return buf;
    }

    // Assembles an unsigned integer of width bytes at at, honouring bigEndian_. For example, bytes
    // 01 02 give 0x0201 in a little-endian file and 0x0102 in a big-endian one.
    std::uint64_t Get(const std::vector<unsigned char>& buf, std::size_t at, std::size_t width) const {
        if (at + width > buf.size()) Fail("ist zu kurz");
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < width; ++k) {
            std::size_t idx = bigEndian_ ? at + k : at + width - 1 - k;
            v = (v << 8) | buf[idx];
        }
        return v;
    }

    [[noreturn]] void Fail(const std::string& why) const {
        throw Error(file_ + " enthält keinen lesbaren Versionseintrag: die Datei " + why);
    }

    std::string Section(const std::string& wanted) {
        auto ident = Read(0, 16);
        // The "MZ" check comes before the ELF magic, so a Windows program is routed to the PE
        // reader instead of being rejected as not ELF.
        if (std::memcmp(ident.data(), "MZ", 2) == 0) return PeSection(wanted);
        if (std::memcmp(ident.data(), "\x7f" "ELF", 4) != 0) Fail("ist kein ELF-Programm");
        if (ident[4] != 1 && ident[4] != 2) Fail("hat eine unbekannte ELF-Klasse");
        if (ident[5] != 1 && ident[5] != 2) Fail("hat eine unbekannte Byte-Reihenfolge");
        const bool is64 = ident[4] == 2;
        bigEndian_ = ident[5] == 2;
        const std::size_t word = is64 ? 8 : 4;

        auto hdr = Read(0, is64 ? 64 : 52);
        // Skips e_ident (16), e_type, e_machine, e_version, e_entry and e_phoff. This gives offset
        // 40 in a 64-bit file and 32 in a 32-bit file, and the shentsize, shnum and shstrndx reads
        // below land at 58/60/62 and 46/48/50.
        const std::size_t at = 16 + 2 + 2 + 4 + word + word;  // e_shoff
        std::uint64_t shoff = Get(hdr, at, word);
        // After e_shoff: e_flags (4), e_ehsize, e_phentsize, e_phnum (2 each), then ours.
        std::uint64_t shentsize = Get(hdr, at + word + 10, 2);
        std::uint64_t shnum = Get(hdr, at + word + 12, 2);
        std::uint64_t shstrndx = Get(hdr, at + word + 14, 2);
        const std::size_t minEntry = is64 ? 64 : 40;
        if (shoff == 0) Fail("hat keine Sektionstabelle");
        if (shentsize < minEntry) Fail("hat eine ungültige Sektionstabelle");

        // Reads only the first minEntry bytes of each header, and steps through the table by
        // shentsize, so larger entries with trailing fields still work.
        auto entry = [&](std::uint64_t index) { return Read(shoff + index * shentsize, minEntry); };
        // Extended numbering: the real counts live in the first section header.
        if (shnum == 0 || shstrndx == 0xffff) {
            // Section 0 carries the real count in its sh_size field and the real name-table index
            // in its sh_link field when the header values overflow.
            auto first = entry(0);
            if (shnum == 0) shnum = Get(first, is64 ? 32 : 20, word);
            if (shstrndx == 0xffff) shstrndx = Get(first, is64 ? 40 : 24, 4);
        }
        // Bounds shnum so the loops and reads below stay limited, and makes sure the name-table
        // index points inside the table.
        if (shnum == 0 || shnum > kMaxSections || shstrndx >= shnum) Fail("hat eine ungültige Sektionstabelle");

        auto sectionOf = [&](std::uint64_t index, std::uint64_t& offset, std::uint64_t& size, std::uint32_t& name) {
            auto e = entry(index);
            name = static_cast<std::uint32_t>(Get(e, 0, 4));
            std::uint32_t type = static_cast<std::uint32_t>(Get(e, 4, 4));
            offset = Get(e, is64 ? 24 : 16, word);
            size = Get(e, is64 ? 32 : 20, word);
            // A NOBITS section has an offset but no bytes in the file, so its size is zeroed and
            // reading it cannot run past the file data.
            if (type == 8) size = 0;  // SHT_NOBITS occupies nothing in the file
        };

        std::uint64_t namesOff = 0, namesSize = 0;
        std::uint32_t unused = 0;
        sectionOf(shstrndx, namesOff, namesSize, unused);
        if (namesSize > kMaxNames) Fail("hat eine ungültige Namenstabelle");
        auto names = Read(namesOff, namesSize);

        // Starts at 1 because section 0 is the reserved null entry. The first section whose name
        // matches is returned, and any later section with the same name is ignored.
        for (std::uint64_t k = 1; k < shnum; ++k) {
            std::uint64_t off = 0, size = 0;
            std::uint32_t name = 0;
            sectionOf(k, off, size, name);
            // A name offset outside the string table skips that section instead of failing.
            // strnlen below keeps a name that lacks its NUL inside the table.
            if (name >= names.size()) continue;
            const char* begin = reinterpret_cast<const char*>(names.data()) + name;
            std::size_t len = strnlen(begin, names.size() - name);
            if (std::string(begin, len) != wanted) continue;
            if (size > kMaxRecord) Fail("hat einen zu großen Versionseintrag");
            auto bytes = Read(off, size);
            return std::string(bytes.begin(), bytes.end());
        }
        Fail("hat keinen Versionseintrag");
    }

    // A Windows program (PE): the section table follows the COFF header; a name longer than eight
    // characters is "/<offset>" into the COFF string table, which the linker keeps for it.
    std::string PeSection(const std::string& wanted) {
        bigEndian_ = false;
        // e_lfanew, the little-endian offset of the PE signature, stored at 0x3c.
        const std::uint64_t pe = Get(Read(0x3c, 4), 0, 4);
        auto coff = Read(pe, 24);
        if (std::memcmp(coff.data(), "PE\0\0", 4) != 0) Fail("ist kein Windows-Programm");
        const std::uint64_t sections = Get(coff, 6, 2);
        const std::uint64_t symbols = Get(coff, 12, 4), symbolCount = Get(coff, 16, 4);
        const std::uint64_t optional = Get(coff, 20, 2);
        // The section table starts after the 4-byte signature, the 20-byte COFF header and an
        // optional header whose size the COFF header gives.
        const std::uint64_t table = pe + 24 + optional;
        for (std::uint64_t k = 0; k < sections; ++k) {
            auto e = Read(table + k * 40, 40);
            std::string name(reinterpret_cast<const char*>(e.data()), strnlen(reinterpret_cast<const char*>(e.data()), 8));
            if (name.size() > 1 && name[0] == '/' && symbols != 0) {
                // The COFF string table starts after the symbol table, whose entries are 18 bytes
                // each. The decimal after "/" is an offset into that string table.
                const std::uint64_t at = symbols + symbolCount * 18 + std::stoull(name.substr(1));
                // Reads up to 256 name bytes, fewer near the end of the file, so the bounds check
                // in Read passes even when the name sits close to the end.
                auto text = Read(at, std::min<std::uint64_t>(256, size_ - std::min(size_, at)));
                name.assign(reinterpret_cast<const char*>(text.data()),
                            strnlen(reinterpret_cast<const char*>(text.data()), text.size()));
            }
            if (name != wanted) continue;
            const std::uint64_t virtualSize = Get(e, 8, 4), rawSize = Get(e, 16, 4), raw = Get(e, 20, 4);
            // Raw data is padded to the file alignment, so the virtual size gives the true length
            // when it is set. For example, virtual 60 and raw 512 read 60 bytes, and virtual 0
            // falls back to 512.
            const std::uint64_t size = std::min(virtualSize ? virtualSize : rawSize, rawSize);
            if (size > kMaxRecord) Fail("hat einen zu großen Versionseintrag");
            auto bytes = Read(raw, size);
            return std::string(bytes.begin(), bytes.end());
        }
        Fail("hat keinen Versionseintrag");
    }

private:
    std::string file_;
    std::ifstream in_;
    std::uint64_t size_ = 0;
    // Set by Section and by PeSection before any Get on file data. It stays false until then.
    bool bigEndian_ = false;
};

}  // namespace

std::string ReadFileVersion(const std::string& file) {
    ElfReader elf(file);
    std::string record = elf.Section(kVersionSection);
    // sizeof counts the terminating NUL, so the record must begin with the magic followed by a
    // NUL, and the fields start right after it.
    const std::string magic(kVersionMagic, sizeof kVersionMagic);  // with its NUL
    if (record.compare(0, magic.size(), magic) != 0) elf.Fail("hat einen Versionseintrag unbekannter Form");

    // NUL-separated pairs: key, value, key, value...
    std::vector<std::string> fields;
    std::size_t pos = magic.size();
    // Splits on NUL. A trailing NUL ends the loop without adding an empty field, and a last field
    // without a NUL runs to the end of the record. Pairs are formed by position, so one stray
    // empty field shifts every later key and value.
    while (pos < record.size()) {
        std::size_t end = record.find('\0', pos);
        if (end == std::string::npos) end = record.size();
        fields.push_back(record.substr(pos, end - pos));
        pos = end + 1;
    }
    for (std::size_t k = 0; k + 1 < fields.size(); k += 2)
        if (fields[k] == "FileVersion") return fields[k + 1];
    // Also returned when the record has keys but none is FileVersion, or when only a key without a
    // value is left at the end.
    return "";
}

}  // namespace kestrun
