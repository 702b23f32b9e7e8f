// install.cpp -- DownloadAndUpdateFiles: installing the selected files, then recording the date in
// the client program's configuration file and storing the manifest.
#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "base/ordered_pool.h"
#include "base/text.h"
#include "platform/error.h"
#include "platform/os.h"
#include "tools/package_fetcher.h"
#include "tools/transfer_caps.h"
#include "update/dm_update.h"
#include "update/run_texts.h"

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
    if (!std::filesystem::exists(target, ec)) return false;
    return text::EqualsIgnoringAsciiCase(target, settings) || std::filesystem::equivalent(target, settings, ec);
}

}  // namespace

bool TdmUpdate::DownloadAndUpdateFiles(const std::vector<TManifestLine>& UpdateFiles, const std::string& localRoot,
                                       bool altServer, bool storeManifest) {
    const std::string prgIni = "\\" + ClientIniName(PrgFileName);
    const std::string prgIniPath = LocalPathOf(localRoot, prgIni);

    // Each folder the run writes into loses what an interrupted earlier run left there; the
    // client's configuration folder always, since a killed INI write leaves its file there too.
    std::set<std::string> tidied;
    auto tidy = [&tidied](const std::string& target) {
        const std::string folder = fs::path(target).parent_path().string();
        if (tidied.insert(folder).second) TdmTools::RemoveLeftoverDownloads(folder);
    };
    tidy(prgIniPath);
    if (UpdateFiles.empty() && !storeManifest) return true;
    const auto count = static_cast<std::int32_t>(UpdateFiles.size());
    const char* text = altServer ? "S2: Download und Update " : "Download und Update ";

    // Closes the connection and resets the per-file display on every way out.
    auto finish = [this] {
        tools_.HttpDisconnect();
        if (tools_.fHTTPStatusCallback) tools_.fHTTPStatusCallback(0);
    };

    // Folders whose entries changed, flushed together once the files are in place: one flush per
    // folder instead of one per file. A folder the run created is an entry of its parent.
    std::set<std::string> changed;
    const fs::path root = fs::path(localRoot).lexically_normal();
    auto changedUpTo = [&](const std::string& target) {
        for (fs::path p = fs::path(target).parent_path().lexically_normal(); !p.empty(); p = p.parent_path()) {
            if (!changed.insert(p.string()).second) break;
            if (p == root || p == p.parent_path() || p.string().size() <= root.string().size()) break;
        }
    };

    try {
        const std::string base = altServer ? Base2() : Base();
        // The packages download ahead on connections of their own while this loop checks and
        // installs them one by one in manifest order. Leftovers are tidied first, so that no
        // tidying removes a package that already ran ahead. The manifest to store comes last,
        // asked for only once every file is installed, over the same connection.
        std::vector<std::int32_t> items;
        for (std::int32_t i = 0; i < count; ++i) {
            const TManifestLine& aFile = UpdateFiles[static_cast<std::size_t>(i)];
            const std::string target = LocalPathOf(localRoot, aFile.path);
            if (IsClientSettings(target, prgIniPath)) continue;
            tidy(target);
            items.push_back(i);
        }
        const std::string manifestTarget = LocalPathOf(localRoot, "\\Update.inf");
        tidy(manifestTarget);
        const std::size_t manifestRequest = items.size();
        // Each request is described only as the window reaches it.
        TPackageFetcher fetcher(tools_, items.size() + 1, [&](std::size_t k) {
            if (k == manifestRequest) {
                PackageRequest manifest{TdmTools::RequestAddress(base + "Update.inf"), manifestTarget,
                                        kMaxManifestBytes, 0};
                manifest.plain = true;
                manifest.ahead = false;
                return manifest;
            }
            const TManifestLine& aFile = UpdateFiles[static_cast<std::size_t>(items[k])];
            return PackageRequest{TdmTools::RequestAddress(base + aFile.path.substr(1) + ".zip"),
                                  LocalPathOf(localRoot, aFile.path), PackageCap(aFile.size), aFile.size};
        });
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (cancel_) throw Cancelled();
            const std::int32_t i = items[k];
            const TManifestLine& aFile = UpdateFiles[static_cast<std::size_t>(i)];
            const std::string target = LocalPathOf(localRoot, aFile.path);

            ui_.Synchronize([&] { UpdateEvent(FormatProgress(text, i + 1, count, aFile.path), i + 1, count, false); });

            if (!ShownOnFailure([&] {
                    return tools_.InstallFetchedPackage(fetcher, k, target, ExpectedContent{aFile.md5, aFile.size});
                })) {
                if (cancel_) throw Cancelled();
                finish();
                return false;
            }
            changedUpTo(target);
        }
        if (cancel_) throw Cancelled();
        // The files are on the disk before the manifest that describes them is stored.
        {
            // Side by side: the file system commits concurrent flushes together, where one after
            // the other each waits for a commit of its own.
            const std::vector<std::string> folders(changed.begin(), changed.end());
            OrderedPool flushes(folders.size(), std::min<std::size_t>(folders.size(), 4), folders.size(),
                                [&folders](std::size_t k) { platform::FlushFolder(folders[k]); });
            for (std::size_t k = 0; k < folders.size(); ++k) flushes.Wait(k);
        }
        // The date before the manifest: a run whose date write failed then still finds the
        // stored manifest differing, and the next run records the date.
        RecordUpdateDate(prgIniPath);
        if (!ShownOnFailure([&] { return tools_.InstallFetchedFile(fetcher, manifestRequest, manifestTarget); })) {
            if (cancel_) throw Cancelled();
            finish();
            return false;
        }
        platform::FlushFolder(fs::path(manifestTarget).parent_path().string());
    } catch (...) {
        try {
            finish();
        } catch (...) {
            // The first error is the one to report.
        }
        throw;
    }
    finish();
    // What this run could not remove on its way (a failed unlink) is no silent success.
    for (const std::string& folder : tidied) TdmTools::RemoveLeftoverDownloads(folder);
    return true;
}

void TdmUpdate::RecordUpdateDate(const std::string& prgIniPath) {
    PrgIni.FileName = prgIniPath;
    TIniSession session(PrgIni);
    PrgIni.WriteString(kSection, "LastUpdateTest", platform::ShortDateToday());
}

}  // namespace kestrun
