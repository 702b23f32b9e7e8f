// http_download.cpp -- TdmTools: HTTP download with unpacking, HttpDisconnect and the work events.
#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/digest.h"
#include "base/manifest.h"
#include "base/text.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/os.h"
#include "tools/dm_tools.h"
#include "tools/http_client.h"
#include "tools/package_fetcher.h"
#include "tools/partial_body.h"
#include "tools/prepared_files.h"
#include "tools/transfer_caps.h"
#include "tools/zip_extract.h"

namespace kestrun {

namespace fs = std::filesystem;

namespace {

// The running process holds these; they are renamed before a new copy takes their name.
const char* const kFilesInUse[] = {"ssleay32.dll", "libeay32.dll", "msvcr100.dll"};

// The last segment of a local path; ":" is an ordinary character of names here, and so is "\"
// where the system does not take it for a separator.
std::string FileNamePart(const std::string& path) {
    return platform::Utf8FromPath(platform::PathFromUtf8(path).filename());
}

// Whether the running process holds the file of this bare name: the program itself or one of
// its libraries, moved aside before a new copy takes the name.
bool HeldByThisProcess(const std::string& name) {
    bool inUse = text::EqualsIgnoringAsciiCase(name, FileNamePart(platform::ExecutablePath()));
    for (const char* lib : kFilesInUse) inUse = inUse || text::EqualsIgnoringAsciiCase(name, lib);
    return inUse;
}

// Percent-encodes everything after the host: controls, space, DEL, bytes of 128 and above (so
// UTF-8 letters become their byte escapes) and * < > # % " { } | \ ^ [ ] ` + ?. The callers'
// paths come from file names, never with a query or an escape of their own, so "?", "#" and "%"
// are parts of the name and must reach the server as such.
std::string EncodeUrlPath(const std::string& url) {
    std::size_t scheme = url.find("://");
    std::size_t start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (start == std::string::npos) return url;
    static const std::string special = "*<>#%\"{}|\\^[]`+?";
    std::string out = url.substr(0, start);
    for (std::size_t i = start; i < url.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (c <= 32 || c >= 127 || special.find(static_cast<char>(c)) != std::string::npos) {
            out += '%';
            out += HexUpper(std::string_view(&url[i], 1));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// aFile with its extension replaced by ".old" (appended when it has none).
std::string AsideName(const std::string& aFile) {
    std::size_t sep = aFile.find_last_of("/\\");
    std::size_t dot = aFile.rfind('.');
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return aFile + ".old";
    return aFile.substr(0, dot) + ".old";
}

void MoveAside(const std::string& aFile) {
    std::string aside = AsideName(aFile);
    std::error_code ec;
    fs::remove(platform::PathFromUtf8(aside), ec);
    platform::RenameFile(aFile, aside);  // unchecked: a failure shows when the new file is written
}

// Creates the folder with its missing parents; remembers what it made, so that a download
// that fails before anything was written can leave the disk as it found it.
class FolderMaker {
public:
    explicit FolderMaker(const fs::path& folder) {
        for (fs::path p = folder; !p.empty() && !fs::exists(p); p = p.parent_path()) {
            made_.push_back(p);
            if (p == p.parent_path()) break;
        }
        try {
            MakeFolder(folder);
        } catch (...) {
            Undo();
            throw;
        }
    }
    void Undo() {
        std::error_code ec;
        for (const auto& p : made_) fs::remove(p, ec);  // deepest first; only empty ones go
    }

private:
    std::vector<fs::path> made_;
};

}  // namespace

std::string TdmTools::RequestAddress(const std::string& aURL) { return EncodeUrlPath(ChangeBackslashToSlash(aURL)); }

bool TdmTools::DownloadFileViaHTTP(const std::string& aURL, const std::string& aFile, bool doUnzip,
                                   const std::optional<ExpectedContent>& expected, bool onlyTarget) {
    const std::string url = RequestAddress(aURL);
    const fs::path target = platform::PathFromUtf8(aFile);
    const std::string name = FileNamePart(aFile);
    if (!target.has_parent_path() || name.empty()) throw Error("Die Zieldatei " + aFile + " nennt keinen Ordner");
    const fs::path folder = target.parent_path();

    // A body bounded by what the manifest says of the file: a package cannot be much larger
    // than the file it holds, and a plain file has exactly its size. Without a manifest size
    // (the stored manifest, the updater's own archive) the manifest's cap applies.
    std::int64_t cap = kMaxManifestBytes;
    if (expected) cap = doUnzip ? PackageCap(expected->size) : std::max<std::int64_t>(expected->size, 0);

    FolderMaker folderMaker(folder);
    // The body goes to a temporary file in the target's folder, removed on every path.
    std::optional<StagedFile> body;
    try {
        body.emplace(platform::Utf8FromPath(folder), ".download", aFile);
        // Packages are ZIPs already and come as they are; a plain file (the manifest) may come coded.
        THttpRequestOptions request;
        request.compressed = !doUnzip;
        IdHTTP1->GetToSink(url, [&](const char* data, std::size_t n) { body->Write(data, n); }, cap, request);
        body->Close(/*flush=*/!doUnzip);  // a package is only read from; what it unpacks is flushed
    } catch (...) {
        body.reset();
        folderMaker.Undo();
        throw;
    }
    return InstallBody(body->path(), 0, &*body, url, aFile, doUnzip, expected, onlyTarget);
}

bool TdmTools::InstallFetchedPackage(TPackageFetcher& fetcher, std::size_t i, const std::string& aFile,
                                     const ExpectedContent& expected) {
    TFetchedBody body = fetcher.Take(i);
    const bool installed =
        InstallBody(body.path(), body.offset(), body.file.get(), fetcher.Address(i), aFile, true, expected, false);
    if (body.package) body.package->Remove();
    return installed;
}

TStagedPackage::TStagedPackage() = default;
TStagedPackage::~TStagedPackage() = default;
TStagedPackage::TStagedPackage(TStagedPackage&&) noexcept = default;
TStagedPackage& TStagedPackage::operator=(TStagedPackage&&) noexcept = default;

TStagedPackage TdmTools::UnpackPackage(const std::string& bodyPath, std::int64_t bodyOffset, const std::string& url,
                                       const std::string& aFile, const ExpectedContent& expected,
                                       const std::function<bool()>& stop) {
    const std::string name = FileNamePart(aFile);
    const bool inUse = HeldByThisProcess(name);
    ExtractOptions opts;
    opts.targetName = name;
    opts.expected = expected;
    opts.archiveName = url;
    opts.archiveOffset = bodyOffset;
    opts.isCancelled = [this, &stop] { return CancelRequested() || (stop && stop()); };
    TStagedPackage out;
    // With `expected`, only the entry of the file's own name is installed.
    opts.handOver = [&](std::unique_ptr<StagedFile> staged, const std::string& entryTarget) {
        out.staged = std::move(staged);
        out.target = entryTarget;
        if (inUse) out.beforeReplace = [aFile] { MoveAside(aFile); };
    };
    ExtractArchive(bodyPath, platform::Utf8FromPath(platform::PathFromUtf8(aFile).parent_path()), opts);
    if (!out.staged) throw Error("Das Paket von " + url + " enthält die Datei " + name + " nicht");
    return out;
}

bool TdmTools::InstallFetchedFile(TPackageFetcher& fetcher, std::size_t i, const std::string& aFile) {
    TFetchedBody body = fetcher.Take(i);
    return InstallBody(body.path(), body.offset(), body.file.get(), fetcher.Address(i), aFile, false, std::nullopt,
                       false);
}

bool TdmTools::InstallBody(const std::string& bodyPath, std::int64_t bodyOffset, StagedFile* plain,
                           const std::string& url, const std::string& aFile, bool doUnzip,
                           const std::optional<ExpectedContent>& expected, bool onlyTarget) {
    const fs::path target = platform::PathFromUtf8(aFile);
    const std::string name = FileNamePart(aFile);
    const fs::path folder = target.parent_path();
    const bool inUse = HeldByThisProcess(name);

    if (doUnzip) {
        ExtractOptions opts;
        opts.targetName = name;
        opts.expected = expected;
        opts.onlyTarget = onlyTarget;
        opts.archiveName = url;
        opts.archiveOffset = bodyOffset;
        // Entries nobody checks against the manifest still may not fill the disk.
        if (!expected) opts.maxTotalSize = kMaxUncheckedUnpackedBytes;
        opts.isCancelled = [this] { return CancelRequested(); };
        // Moved aside only when its replacement is complete (and checked).
        opts.beforeReplace = [&](const std::string& bare) {
            if (inUse && bare == name) MoveAside(aFile);
        };
        ExtractArchive(bodyPath, platform::Utf8FromPath(folder), opts);
    } else {
        if (!plain) throw Error("Das Paket von " + url + " ist keine einfache Datei");
        if (expected) {
            const auto size = static_cast<std::int64_t>(fs::file_size(platform::PathFromUtf8(bodyPath)));
            std::string md5 = GetMD5HashFromFile(bodyPath);
            if (size != expected->size || !text::EqualsIgnoringAsciiCase(md5, expected->md5))
                throw Error("Die Datei " + name + " von " + url +
                            " stimmt nicht mit dem Manifest überein; die bisherige Datei bleibt erhalten");
        }
        if (inUse) MoveAside(aFile);
        plain->CommitAs(aFile);
    }
    std::error_code ec;
    return fs::exists(target, ec);
}

void TdmTools::RemoveLeftoverDownloads(const std::string& folder, const std::function<bool(const std::string&)>& keep) {
    const fs::path here = platform::PathFromUtf8(folder);
    std::vector<fs::directory_entry> leftovers;
    std::error_code ec;
    for (fs::directory_iterator it(here, ec), end; !ec && it != end; it.increment(ec))
        if (IsUpdaterTempName(platform::Utf8FromPath(it->path().filename()))) leftovers.push_back(*it);
    for (const fs::directory_entry& e : leftovers) {
        std::error_code ignored;
        const bool folderLeft = e.is_directory(ignored) && !e.is_symlink(ignored);
        if (!folderLeft && !e.is_regular_file(ignored)) continue;
        // A type change that was interrupted: what it moved aside goes back where its place is
        // still free, so the path holds the previous release again.
        if (folderLeft && platform::Utf8FromPath(e.path().filename()).ends_with(kAsideSuffix)) {
            for (fs::directory_iterator it(e.path(), ignored), end; !ignored && it != end; it.increment(ignored)) {
                const fs::path place = here / it->path().filename();
                std::error_code free;
                if (fs::symlink_status(place, free).type() == fs::file_type::not_found) fs::rename(it->path(), place, free);
            }
        }
        if (!folderLeft && keep && keep(platform::Utf8FromPath(e.path()))) continue;
        std::error_code removed;
        if (folderLeft)
            fs::remove_all(e.path(), removed);
        else
            fs::remove(e.path(), removed);
        // A leftover that stays would outlast a run that reports success.
        if (removed)
            ThrowWithCause("Die temporäre Datei " + platform::Utf8FromPath(e.path()) + " kann nicht entfernt werden",
                           removed.message());
    }
}

bool TdmTools::HttpDisconnect() {
    if (IdHTTP1->Connected()) IdHTTP1->Disconnect();
    return true;
}

void TdmTools::IdHTTP1WorkBegin(std::int64_t AWorkCountMax) {
    if (fHTTPStatusCallback) fHTTPStatusCallback(0);
    if (fHTTPStatusCallbackMax) fHTTPStatusCallbackMax(AWorkCountMax);
}

void TdmTools::IdHTTP1Work(std::int64_t AWorkCount) {
    if (fHTTPStatusCallback) fHTTPStatusCallback(AWorkCount);
}

void TdmTools::IdHTTP1WorkEnd() {
    if (fHTTPStatusCallback) fHTTPStatusCallback(1);
    if (fHTTPStatusCallbackMax) fHTTPStatusCallbackMax(1);
}

}  // namespace kestrun
