// install.cpp -- DownloadAndUpdateFiles: installing the selected files, then recording the date in
// the client program's configuration file and storing the manifest.
#include <algorithm>
#include <filesystem>
#include <set>
#include <unordered_set>
#include <vector>

#include "base/ordered_pool.h"
#include "base/text.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/os.h"
#include "tools/package_fetcher.h"
#include "tools/partial_body.h"
#include "tools/prepared_files.h"
#include "tools/transfer_caps.h"
#include "tools/unpack_ahead.h"
#include "tools/zip_extract.h"
#include "update/dm_update.h"
#include "update/run_texts.h"
#include "update/type_change.h"

namespace kestrun {

namespace fs = std::filesystem;

namespace {

// The client program's configuration file: its name with the extension replaced by ".ini".
std::string ClientIniName(const std::string& prgFileName) {
    std::string name = prgFileName;
    auto dot = name.rfind('.');
    auto sep = name.find_last_of("\\/:");
    if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) name.erase(dot);
    return name + ".ini";
}

// The client program's settings file is never replaced once it exists. Whatever the manifest's
// spelling, what counts is the file a target resolves to.
bool IsClientSettings(const std::string& target, const std::string& settings) {
    std::error_code ec;
    if (!fs::exists(platform::PathFromUtf8(target), ec)) return false;
    return text::EqualsIgnoringAsciiCase(target, settings) ||
           fs::equivalent(platform::PathFromUtf8(target), platform::PathFromUtf8(settings), ec);
}

// Each folder the run writes into loses what an interrupted earlier run left there, once. The
// folders are remembered by digest: a few bytes each, however many a manifest names. The kept
// bodies of interrupted packages stay for the packages to continue; once the run is through,
// whatever is left of them goes too.
void TidyOnce(std::unordered_set<std::size_t>& tidied, const std::string& target) {
    const std::string folder = platform::Utf8FromPath(platform::PathFromUtf8(target).parent_path());
    if (tidied.insert(std::hash<std::string>{}(folder)).second)
        TdmTools::RemoveLeftoverDownloads(folder, [](const std::string& path) {
            return IsPartialBodyName(platform::Utf8FromPath(platform::PathFromUtf8(path).filename()));
        });
}

// Folders flushed at a time at most: the list of changed folders stays small however many
// folders a release has.
constexpr std::size_t kFlushBatch = 4096;

// Folders whose entries changed, flushed together once the files are in place: one flush per
// folder instead of one per file. A folder the run created is an entry of its parent.
class ChangedFolders {
public:
    explicit ChangedFolders(const std::string& localRoot) : root_(platform::PathFromUtf8(localRoot).lexically_normal()) {}

    void Add(const std::string& target) {
        for (fs::path p = platform::PathFromUtf8(target).parent_path().lexically_normal(); !p.empty();
             p = p.parent_path()) {
            if (!folders_.insert(platform::Utf8FromPath(p)).second) break;
            if (p == root_ || p == p.parent_path() || p.native().size() <= root_.native().size()) break;
        }
        // Flushed early is flushed all the same: they only must be on the disk before the manifest.
        if (folders_.size() >= kFlushBatch) {
            Flush();
            folders_.clear();
        }
    }

    // Side by side: the file system commits concurrent flushes together, where one after the
    // other each waits for a commit of its own.
    void Flush() const {
        const std::vector<std::string> folders(folders_.begin(), folders_.end());
        OrderedPool flushes(folders.size(), std::min(folders.size(), kFlushWorkers), folders.size(),
                            [&folders](std::size_t k) { platform::FlushFolder(folders[k]); });
        for (std::size_t k = 0; k < folders.size(); ++k) flushes.Wait(k);
    }

private:
    fs::path root_;
    std::set<std::string> folders_;
};

}  // namespace

bool TdmUpdate::DownloadAndUpdateFiles(const TManifest& UpdateFiles, const std::string& localRoot,
                                       bool altServer, bool storeManifest) {
    const std::string prgIni = "\\" + ClientIniName(PrgFileName);
    const std::string prgIniPath = LocalPathOf(localRoot, prgIni);

    // The client's configuration folder is always tidied, since a killed INI write leaves its
    // file there too.
    std::unordered_set<std::size_t> tidied;
    TidyOnce(tidied, prgIniPath);
    if (UpdateFiles.empty() && !storeManifest) return true;

    // Closes the connection and resets the per-file display on every way out.
    auto finish = [this] {
        tools_.HttpDisconnect();
        if (tools_.fHTTPStatusCallback) tools_.fHTTPStatusCallback(0);
    };
    try {
        if (!InstallFiles(UpdateFiles, localRoot, altServer, prgIniPath, tidied)) {
            finish();
            return false;
        }
    } catch (...) {
        try {
            finish();
        } catch (...) {
            // The first error is the one to report.
        }
        throw;
    }
    finish();
    return true;
}

bool TdmUpdate::InstallFiles(const TManifest& files, const std::string& localRoot, bool altServer,
                             const std::string& prgIniPath, std::unordered_set<std::size_t>& tidied) {
    const auto count = static_cast<std::int32_t>(files.size());
    const char* text = altServer ? "S2: Download und Update " : "Download und Update ";
    const std::string base = altServer ? Base2() : Base();
    // A path that changes type is checked before any request; what stands in it goes only
    // once its successor has arrived and been checked.
    const TTypeChanges typeChanges = CheckTypeChanges(files, localRoot, tools_);
    const char* server = altServer ? kSecondaryServer : kPrimaryServer;
    // The packages download ahead on connections of their own while this loop checks and
    // installs them one by one in manifest order. Leftovers are tidied first, so that no
    // tidying removes a package that already ran ahead. The manifest to store comes last,
    // asked for only once every file is installed, over the same connection.
    std::vector<std::int32_t> items;
    items.reserve(files.size());  // no second list while it grows: a release may list 10^6 files
    for (std::int32_t i = 0; i < count; ++i) {
        const std::string target = LocalPathOf(localRoot, files.Path(static_cast<std::size_t>(i)));
        if (IsClientSettings(target, prgIniPath)) continue;
        TidyOnce(tidied, target);
        if (auto change = typeChanges.find(static_cast<std::size_t>(i)); change != typeChanges.end())
            TidyOnce(tidied, change->second);
        items.push_back(i);
    }
    const std::string manifestTarget = LocalPathOf(localRoot, "\\Update.inf");
    TidyOnce(tidied, manifestTarget);
    const std::size_t manifestRequest = items.size();
    // Each request is described only as the window reaches it.
    TPackageFetcher fetcher(tools_, items.size() + 1, [&](std::size_t k) {
        if (k == manifestRequest) {
            PackageRequest manifest{TdmTools::RequestAddress(base + "Update.inf"), manifestTarget, kMaxManifestBytes, 0};
            manifest.plain = true;
            manifest.ahead = false;
            return manifest;
        }
        const TManifestLine aFile = files[static_cast<std::size_t>(items[k])];
        PackageRequest request{TdmTools::RequestAddress(base + aFile.path.substr(1) + ".zip"),
                               LocalPathOf(localRoot, aFile.path), PackageCap(aFile.size), aFile.size};
        request.md5 = aFile.md5;
        if (auto change = typeChanges.find(static_cast<std::size_t>(items[k])); change != typeChanges.end())
            request.folder = StagingFolderFor(change->second);
        return request;
    });

    std::int64_t bytesTotal = 0, bytesBefore = 0;
    for (std::int32_t i : items) bytesTotal += files[static_cast<std::size_t>(i)].size;

    ChangedFolders changed(localRoot);
    // Each file is flushed on the workers as soon as it is unpacked and checked, while this loop
    // goes on; it takes its place, in manifest order, once its bytes are on the disk.
    TPreparedFiles prepared([&changed](const std::string& target) { changed.Add(target); });
    // What was unpacked before a failure or a cancel stays installed, as when each file took
    // its place at once; the first error is the one to report.
    auto keepPrepared = [&prepared] {
        try {
            prepared.CommitAll();
        } catch (...) {
        }
    };
    // The fetched packages behind the one being installed are unpacked and checked meanwhile; a
    // type change waits until the loop reaches it. Declared after the prepared files: what ran
    // ahead goes before they commit what the loop installed.
    TUnpackAhead unpacker(tools_, fetcher, items.size(), [&](std::size_t k) -> std::optional<TUnpackTarget> {
        const auto i = static_cast<std::size_t>(items[k]);
        if (typeChanges.count(i)) return std::nullopt;
        const TManifestLine aFile = files[i];
        return TUnpackTarget{LocalPathOf(localRoot, aFile.path), ExpectedContent{aFile.md5, aFile.size}};
    });
    try {
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (cancel_) throw Cancelled();
            const std::int32_t i = items[k];
            const TManifestLine aFile = files[static_cast<std::size_t>(i)];
            const std::string target = LocalPathOf(localRoot, aFile.path);

            ui_.Synchronize([&] {
                if (OnUpdateBytes)
                    OnUpdateBytes(static_cast<std::int32_t>(k + 1), static_cast<std::int32_t>(items.size()), aFile.size,
                                  bytesBefore, bytesTotal);
                UpdateEvent(FormatProgress(text, i + 1, count, aFile.path), i + 1, count, false);
            });
            bytesBefore += aFile.size;

            const auto change = typeChanges.find(static_cast<std::size_t>(i));
            if (!ShownOnFailure(server, [&] {
                    const ExpectedContent expected{aFile.md5, aFile.size};
                    if (change == typeChanges.end()) {
                        unpacker.Install(k, prepared);
                        return true;
                    }
                    // A type change renames folders: what waits goes first.
                    prepared.CommitAll();
                    TFetchedBody body = fetcher.Take(k);
                    InstallPastTypeChange(body.path(), body.offset(), fetcher.Address(k), target, expected, change->second,
                                          [this] { return tools_.CancelRequested(); });
                    if (body.package) body.package->Remove();
                    changed.Add(target);
                    return true;
                })) {
                keepPrepared();
                if (cancel_) throw Cancelled();
                return false;
            }
        }
    } catch (...) {
        keepPrepared();
        throw;
    }
    if (!ShownOnFailure(server, [&] {
            prepared.CommitAll();
            return true;
        })) {
        if (cancel_) throw Cancelled();
        return false;
    }
    if (cancel_) throw Cancelled();
    // The files are on the disk before the manifest that describes them is stored.
    changed.Flush();
    // The date before the manifest: a run whose date write failed then still finds the stored
    // manifest differing, and the next run records the date.
    RecordUpdateDate(prgIniPath);
    if (!ShownOnFailure(server, [&] { return tools_.InstallFetchedFile(fetcher, manifestRequest, manifestTarget); })) {
        if (cancel_) throw Cancelled();
        return false;
    }
    platform::FlushFolder(platform::Utf8FromPath(platform::PathFromUtf8(manifestTarget).parent_path()));
    // What this run could not remove on its way (a failed unlink) is no silent success: the
    // same folders once more.
    std::unordered_set<std::size_t> again;
    TidyOnce(again, prgIniPath);
    TidyOnce(again, manifestTarget);
    for (const std::int32_t i : items) {
        TidyOnce(again, LocalPathOf(localRoot, files.Path(static_cast<std::size_t>(i))));
        if (auto change = typeChanges.find(static_cast<std::size_t>(i)); change != typeChanges.end())
            TidyOnce(again, change->second);
    }
    return true;
}

void TdmUpdate::RecordUpdateDate(const std::string& prgIniPath) {
    PrgIni.FileName = prgIniPath;
    TIniSession session(PrgIni);
    PrgIni.WriteString(kSection, "LastUpdateTest", platform::ShortDateToday());
}

}  // namespace kestrun
