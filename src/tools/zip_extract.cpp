// zip_extract.cpp -- unpacking archives through temporary files, with name, CRC and content checks.
#include "tools/zip_extract.h"

#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "base/manifest.h"
#include "base/text.h"
#include "platform/error.h"
#include "platform/os.h"

namespace kestrun {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& cause) { ThrowWithCause(what, cause); }


std::string Hex(const unsigned char* bytes, unsigned len) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct Md5Closer {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

struct Entry {
    zip_uint64_t index;
    std::string name;
    std::string bare;
    zip_uint64_t size;
    unsigned mode;  // permission bits a Unix writer recorded, else 0
};

constexpr unsigned kTypeMask = 0170000;
constexpr unsigned kRegular = 0100000;
constexpr unsigned kFolder = 0040000;
constexpr unsigned kLink = 0120000;

}  // namespace

StagedFile::StagedFile(const std::string& folder, const char* suffix, std::string target)
    : target_(std::move(target)) {
    std::random_device rd;
    for (int attempt = 0; attempt < 100 && !file_; ++attempt) {
        path_ = (fs::path(folder) / (".kestrun-" + std::to_string(rd()) + suffix)).string();
        // "x": never reuse a file someone else made; the mode is the default one.
        file_ = std::fopen(path_.c_str(), "wbx");
        if (!file_ && errno != EEXIST) break;
    }
    if (!file_)
        Fail("Die Datei " + target_ + " kann nicht geschrieben werden: im Ordner " + folder +
                 " kann keine Datei angelegt werden",
             std::strerror(errno));
}

StagedFile::~StagedFile() {
    if (file_) std::fclose(file_);
    if (!committed_) {
        std::error_code ec;
        fs::remove(path_, ec);
    }
}

void StagedFile::Write(const char* data, std::size_t n) {
    if (std::fwrite(data, 1, n, file_) != n) Fail("Die Datei " + target_ + " kann nicht geschrieben werden", std::strerror(errno));
}

void StagedFile::Close(bool flush) {
    std::FILE* f = file_;
    file_ = nullptr;
    int err = std::fflush(f) != 0 ? errno : 0;
    if (err == 0 && flush) err = platform::FlushFileData(fileno(f));
    if (std::fclose(f) != 0 && err == 0) err = errno;
    if (err != 0) Fail("Die Datei " + target_ + " kann nicht geschrieben werden", std::strerror(err));
}

void StagedFile::CommitAs(const std::string& target) {
    std::error_code ec;
    fs::rename(path_, target, ec);
    if (ec) Fail("Die Datei " + target + " kann nicht ersetzt werden", ec.message());
    committed_ = true;
}

void MakeFolder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) Fail("Der Ordner " + folder.string() + " kann nicht angelegt werden", ec.message());
}

std::string BareEntryName(const std::string& entryName) {
    auto cut = entryName.find_last_of("/\\");
    return cut == std::string::npos ? entryName : entryName.substr(cut + 1);
}

std::vector<std::string> ExtractArchive(const std::string& zipPath, const std::string& baseFolder,
                                        const ExtractOptions& opts) {
    const bool checked = opts.expected.has_value();
    const bool single = checked || opts.onlyTarget;
    if (single && opts.targetName.empty()) throw Error("Entpacken mit Prüfung ohne Namen der Zieldatei");

    const std::string& shownName = opts.archiveName.empty() ? zipPath : opts.archiveName;
    // A failure of the local disk while the downloaded package is read says nothing about the
    // server: it is named by the file being installed, with the system's cause.
    const std::string installing =
        opts.targetName.empty() ? baseFolder : (fs::path(baseFolder) / opts.targetName).string();
    auto failLocally = [&](int err) {
        Fail("Das heruntergeladene Paket für " + installing + " kann nicht gelesen werden", std::strerror(err));
    };
    // Opened through a source, so that a failure keeps the system's error beside libzip's.
    zip_error_t openError;
    zip_error_init(&openError);
    zip_source_t* source = zip_source_file_create(zipPath.c_str(), 0, -1, &openError);
    std::unique_ptr<zip_t, ZipCloser> za(source ? zip_open_from_source(source, ZIP_RDONLY, &openError) : nullptr);
    if (!za) {
        if (source) zip_source_free(source);
        const std::string cause = zip_error_strerror(&openError);
        const bool local = zip_error_system_type(&openError) == ZIP_ET_SYS;
        const int err = zip_error_code_system(&openError);
        zip_error_fini(&openError);
        if (local) failLocally(err);
        Fail("Das Archiv " + shownName + " kann nicht gelesen werden", cause);
    }
    zip_error_fini(&openError);

    // Every name is checked before the first byte is written.
    std::vector<Entry> entries;
    zip_int64_t count = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0)
            Fail("Das Archiv " + shownName + " kann nicht gelesen werden", zip_strerror(za.get()));
        std::string name = st.name ? st.name : "";
        if (!name.empty() && (name.back() == '/' || name.back() == '\\')) continue;  // a folder
        std::string bare = BareEntryName(name);
        // A name of the updater's temporary files would be removed by the next run as a leftover.
        if (bare.empty() || bare == "." || bare == ".." || IsUpdaterTempName(bare))
            throw Error("Das Archiv " + shownName + " enthält einen ungültigen Dateinamen: \"" + name + "\"");
        if (single && !text::EqualsIgnoringAsciiCase(bare, opts.targetName)) continue;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        unsigned mode = 0;
        if (zip_file_get_external_attributes(za.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX)
            mode = attributes >> 16;
        const unsigned type = mode & kTypeMask;
        if (type == kFolder) continue;
        // A link would install its target's text as a file, or point outside the folder.
        if (type == kLink)
            throw Error("Das Archiv " + shownName + " enthält eine symbolische Verknüpfung \"" + name +
                        "\"; sie wird nicht installiert");
        if (type != 0 && type != kRegular)
            throw Error("Das Archiv " + shownName + " enthält mit \"" + name +
                        "\" keine gewöhnliche Datei; sie wird nicht installiert");
        entries.push_back({static_cast<zip_uint64_t>(i), name, single ? opts.targetName : bare, st.size, mode & 0777});
    }
    if (single) {
        if (entries.empty()) throw Error("Das Archiv enthält die Datei " + opts.targetName + " nicht");
        entries.erase(entries.begin(), entries.end() - 1);  // of several, the later one wins
    }
    if (checked) {
        if (entries.front().size != static_cast<zip_uint64_t>(opts.expected->size))
            throw Error("Die Datei " + opts.targetName + " hat nicht die erwartete Größe (" +
                        std::to_string(entries.front().size) + " statt " + std::to_string(opts.expected->size) +
                        " Bytes); die bisherige Datei bleibt erhalten");
    }

    if (opts.maxTotalSize > 0) {
        zip_uint64_t declared = 0;
        for (const Entry& e : entries) declared += std::min<zip_uint64_t>(e.size, UINT64_MAX - declared);
        if (declared > static_cast<zip_uint64_t>(opts.maxTotalSize))
            throw Error("Das Archiv " + shownName + " ist zu groß: es würde " + std::to_string(declared) +
                        " Bytes entpacken, erlaubt sind " + std::to_string(opts.maxTotalSize));
    }

    const unsigned umask = platform::CurrentUmask();
    std::vector<std::string> written;
    std::vector<char> buffer(1 << 16);
    const fs::path base(baseFolder);
    for (const Entry& e : entries) {
        const fs::path target = base / e.bare;
        StagedFile staged(baseFolder, ".tmp", target.string());
        std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za.get(), e.index, 0));
        if (!zf) Fail("Der Eintrag \"" + e.name + "\" kann nicht gelesen werden", zip_strerror(za.get()));
        std::unique_ptr<EVP_MD_CTX, Md5Closer> md5(checked ? EVP_MD_CTX_new() : nullptr);
        if (checked && (!md5 || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1))
            throw Error("MD5 nicht verfügbar");
        zip_uint64_t total = 0;
        for (;;) {
            if (opts.isCancelled && opts.isCancelled()) throw Cancelled();
            // One byte beyond the declared size is enough to know the entry lies about it.
            const zip_uint64_t left = e.size - total;
            const zip_uint64_t want = left < buffer.size() ? left + 1 : buffer.size();
            zip_int64_t got = zip_fread(zf.get(), buffer.data(), want);
            if (got < 0) {  // a CRC error shows here, after the last byte
                zip_error_t* error = zip_file_get_error(zf.get());
                if (zip_error_system_type(error) == ZIP_ET_SYS) failLocally(zip_error_code_system(error));
                Fail("Der Eintrag \"" + e.name + "\" ist beschädigt", zip_error_strerror(error));
            }
            if (got == 0) break;
            if (static_cast<zip_uint64_t>(got) > e.size - total)
                throw Error("Der Eintrag \"" + e.name + "\" ist zu groß: er wächst beim Entpacken über die angegebenen " +
                            std::to_string(e.size) + " Bytes hinaus; die bisherige Datei bleibt erhalten");
            staged.Write(buffer.data(), static_cast<std::size_t>(got));
            if (md5) EVP_DigestUpdate(md5.get(), buffer.data(), static_cast<std::size_t>(got));
            total += static_cast<zip_uint64_t>(got);
        }
        if (total != e.size) throw Error("Der Eintrag \"" + e.name + "\" ist unvollständig");
        staged.Close();

        if (md5) {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned len = 0;
            EVP_DigestFinal_ex(md5.get(), digest, &len);
            std::string got = Hex(digest, len);
            if (!text::EqualsIgnoringAsciiCase(got, opts.expected->md5))
                throw Error("Die Datei " + opts.targetName + " hat nicht die erwartete Prüfsumme (MD5 " + got +
                            " statt " + opts.expected->md5 + "); die bisherige Datei bleibt erhalten");
        }

        if (e.mode != 0) {
            // As the user's own programs would create it: never wider than the umask allows.
            std::error_code ec;
            fs::permissions(staged.path(), static_cast<fs::perms>(e.mode & ~umask & 0777), fs::perm_options::replace, ec);
            if (ec) Fail("Die Rechte von " + target.string() + " können nicht gesetzt werden", ec.message());
        }
        if (opts.beforeReplace) opts.beforeReplace(e.bare);
        staged.CommitAs(target.string());
        written.push_back(target.string());
    }
    return written;
}

}  // namespace kestrun
