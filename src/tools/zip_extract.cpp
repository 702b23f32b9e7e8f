// zip_extract.cpp -- unpacking archives through temporary files, with name, CRC and content checks.
#include "tools/zip_extract.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>

#include "base/digest.h"
#include "base/manifest.h"
#include "base/text.h"
#include "base/utility.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/os.h"

namespace kestrun {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& cause) { ThrowWithCause(what, cause); }

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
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
    std::error_code ec;
    for (int attempt = 0; attempt < 100 && !file_.IsOpen(); ++attempt) {
        const std::string name = ".kestrun-" + std::to_string(rd()) + suffix;
        path_ = platform::Utf8FromPath(platform::PathFromUtf8(folder) / platform::PathFromUtf8(name));
        // Exclusive: never reuse a file someone else made; the mode is the default one.
        file_ = platform::NewFile::Create(path_, platform::FileAccess::Default, ec);
        if (!file_.IsOpen() && ec != std::errc::file_exists) break;
    }
    if (!file_.IsOpen())
        Fail("Die Datei " + target_ + " kann nicht geschrieben werden: im Ordner " + folder +
                 " kann keine Datei angelegt werden",
             ec.message());
}

StagedFile::~StagedFile() {
    file_.Close();
    if (!committed_) {
        std::error_code ec;
        fs::remove(platform::PathFromUtf8(path_), ec);
    }
}

void StagedFile::Write(const char* data, std::size_t n) {
    if (std::error_code ec = file_.WriteAll(data, n))
        Fail("Die Datei " + target_ + " kann nicht geschrieben werden", ec.message());
}

void StagedFile::Close(bool flush) {
    std::error_code ec = flush ? file_.FlushData() : std::error_code();
    if (std::error_code closed = file_.Close(); !ec) ec = closed;
    if (ec) Fail("Die Datei " + target_ + " kann nicht geschrieben werden", ec.message());
}

void StagedFile::CommitAs(const std::string& target) {
    std::error_code ec;
    fs::rename(platform::PathFromUtf8(path_), platform::PathFromUtf8(target), ec);
    if (ec) Fail("Die Datei " + target + " kann nicht ersetzt werden", ec.message());
    committed_ = true;
}

HiddenFolder::HiddenFolder(const std::string& parent, const char* suffix) {
    std::random_device rd;
    std::error_code ec;
    for (int attempt = 0; attempt < 100; ++attempt) {
        path_ = platform::PathFromUtf8(parent) / platform::PathFromUtf8(".kestrun-" + std::to_string(rd()) + suffix);
        if (fs::create_directory(path_, ec)) return;
        if (ec) break;
    }
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    Fail("Im Ordner " + parent + " kann kein Ordner angelegt werden", ec.message());
}

HiddenFolder::~HiddenFolder() {
    if (kept_) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void MakeFolder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) Fail("Der Ordner " + platform::Utf8FromPath(folder) + " kann nicht angelegt werden", ec.message());
}

namespace {

using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

// Blocks in which an entry is unpacked.
constexpr std::size_t kBlockBytes = 1 << 16;

// A failure of the local disk while the downloaded package is read says nothing about the
// server: it is named by the file being installed, with the system's cause.
[[noreturn]] void FailLocally(const std::string& baseFolder, const ExtractOptions& opts, int err) {
    const std::string installing =
        opts.targetName.empty()
            ? baseFolder
            : platform::Utf8FromPath(platform::PathFromUtf8(baseFolder) / platform::PathFromUtf8(opts.targetName));
    Fail("Das heruntergeladene Paket für " + installing + " kann nicht gelesen werden", std::strerror(err));
}

ZipArchive OpenArchive(const std::string& zipPath, const std::string& shownName, const std::string& baseFolder,
                       const ExtractOptions& opts) {
    // Opened through a source, so that a failure keeps the system's error beside libzip's.
    zip_error_t openError;
    zip_error_init(&openError);
    zip_source_t* source =
        zip_source_file_create(zipPath.c_str(), static_cast<zip_uint64_t>(opts.archiveOffset), -1, &openError);
    ZipArchive za(source ? zip_open_from_source(source, ZIP_RDONLY, &openError) : nullptr);
    if (!za) {
        if (source) zip_source_free(source);
        const std::string cause = zip_error_strerror(&openError);
        const bool local = zip_error_system_type(&openError) == ZIP_ET_SYS;
        const int err = zip_error_code_system(&openError);
        zip_error_fini(&openError);
        if (local) FailLocally(baseFolder, opts, err);
        Fail("Das Archiv " + shownName + " kann nicht gelesen werden", cause);
    }
    zip_error_fini(&openError);
    return za;
}

// The file entries to install, every name checked before the first byte is written. With a
// single target only its entry counts; of several, the later one wins.
std::vector<Entry> SelectEntries(zip_t* za, const std::string& shownName, const ExtractOptions& opts, bool single) {
    std::vector<Entry> entries;
    zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0)
            Fail("Das Archiv " + shownName + " kann nicht gelesen werden", zip_strerror(za));
        std::string name = st.name ? st.name : "";
        if (!name.empty() && (name.back() == '/' || name.back() == '\\')) continue;  // a folder
        std::string bare = BareName(name);
        // A name of the updater's temporary files would be removed by the next run as a leftover.
        if (bare.empty() || bare == "." || bare == ".." || IsUpdaterTempName(bare))
            throw Error("Das Archiv " + shownName + " enthält einen ungültigen Dateinamen: \"" + name + "\"");
        if (single && !text::EqualsIgnoringAsciiCase(bare, opts.targetName)) continue;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        unsigned mode = 0;
        if (zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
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
        entries.erase(entries.begin(), entries.end() - 1);
    }
    return entries;
}

// The sizes the entries declare, against the expected size and the cap, before anything is written.
void CheckDeclaredSizes(const std::vector<Entry>& entries, const std::string& shownName, const ExtractOptions& opts) {
    if (opts.expected) {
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
}

// Copies the entry's bytes into the staged file (and the digest), stopping at the first byte
// beyond its declared size.
void CopyEntry(zip_file_t* zf, const Entry& e, StagedFile& staged, TDigest* md5, const std::string& baseFolder,
               const ExtractOptions& opts, std::vector<char>& buffer) {
    zip_uint64_t total = 0;
    for (;;) {
        if (opts.isCancelled && opts.isCancelled()) throw Cancelled();
        // One byte beyond the declared size is enough to know the entry lies about it.
        const zip_uint64_t left = e.size - total;
        const zip_uint64_t want = left < buffer.size() ? left + 1 : buffer.size();
        zip_int64_t got = zip_fread(zf, buffer.data(), want);
        if (got < 0) {  // a CRC error shows here, after the last byte
            zip_error_t* error = zip_file_get_error(zf);
            if (zip_error_system_type(error) == ZIP_ET_SYS) FailLocally(baseFolder, opts, zip_error_code_system(error));
            Fail("Der Eintrag \"" + e.name + "\" ist beschädigt", zip_error_strerror(error));
        }
        if (got == 0) break;
        if (static_cast<zip_uint64_t>(got) > e.size - total)
            throw Error("Der Eintrag \"" + e.name + "\" ist zu groß: er wächst beim Entpacken über die angegebenen " +
                        std::to_string(e.size) + " Bytes hinaus; die bisherige Datei bleibt erhalten");
        staged.Write(buffer.data(), static_cast<std::size_t>(got));
        if (md5) md5->Update(buffer.data(), static_cast<std::size_t>(got));
        total += static_cast<zip_uint64_t>(got);
    }
    if (total != e.size) throw Error("Der Eintrag \"" + e.name + "\" ist unvollständig");
}

// One entry through a temporary file in the folder, renamed over its target only once it is
// complete and checked. Returns the target's path.
std::string ExtractEntry(zip_t* za, const Entry& e, const std::string& baseFolder, const ExtractOptions& opts,
                         unsigned umask, std::vector<char>& buffer) {
    const std::string target = platform::Utf8FromPath(platform::PathFromUtf8(baseFolder) / platform::PathFromUtf8(e.bare));
    auto staged = std::make_unique<StagedFile>(baseFolder, ".tmp", target);
    std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za, e.index, 0));
    if (!zf) Fail("Der Eintrag \"" + e.name + "\" kann nicht gelesen werden", zip_strerror(za));
    std::optional<TDigest> md5;
    if (opts.expected) md5.emplace(DigestKind::Md5);
    CopyEntry(zf.get(), e, *staged, md5 ? &*md5 : nullptr, baseFolder, opts, buffer);
    // Handed over, the file is flushed by its receiver, away from this thread.
    if (!opts.handOver) staged->Close();

    if (md5) {
        std::string got = HexUpper(md5->Final());
        if (!text::EqualsIgnoringAsciiCase(got, opts.expected->md5))
            throw Error("Die Datei " + opts.targetName + " hat nicht die erwartete Prüfsumme (MD5 " + got + " statt " +
                        opts.expected->md5 + "); die bisherige Datei bleibt erhalten");
    }

    if (e.mode != 0) {
        // As the user's own programs would create it: never wider than the umask allows.
        if (std::error_code ec = platform::SetPermissions(staged->path(), e.mode & ~umask & 0777))
            Fail("Die Rechte von " + target + " können nicht gesetzt werden", ec.message());
    }
    if (opts.handOver) {
        opts.handOver(std::move(staged), target);
        return target;
    }
    if (opts.beforeReplace) opts.beforeReplace(e.bare);
    staged->CommitAs(target);
    return target;
}

}  // namespace

std::vector<std::string> ExtractArchive(const std::string& zipPath, const std::string& baseFolder,
                                        const ExtractOptions& opts) {
    const bool single = opts.expected.has_value() || opts.onlyTarget;
    if (single && opts.targetName.empty()) throw Error("Entpacken mit Prüfung ohne Namen der Zieldatei");

    const std::string& shownName = opts.archiveName.empty() ? zipPath : opts.archiveName;
    const ZipArchive za = OpenArchive(zipPath, shownName, baseFolder, opts);
    const std::vector<Entry> entries = SelectEntries(za.get(), shownName, opts, single);
    CheckDeclaredSizes(entries, shownName, opts);

    const unsigned umask = platform::CurrentUmask();
    std::vector<std::string> written;
    std::vector<char> buffer(kBlockBytes);
    for (const Entry& e : entries) written.push_back(ExtractEntry(za.get(), e, baseFolder, opts, umask, buffer));
    return written;
}

}  // namespace kestrun
