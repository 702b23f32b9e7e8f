// update_run.cpp -- the update run: its worker, the manifest fetch with fall-back, the check of every
// listed file, and the end of a run.
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/ordered_pool.h"
#include "platform/error.h"
#include "platform/os.h"
#include "tools/http_client.h"
#include "update/dm_update.h"
#include "update/leftovers.h"
#include "update/manifest_state.h"
#include "update/run_texts.h"
#include "update/selection.h"
#include "update/type_change.h"

namespace kestrun {

namespace {

// How many lines the hashing workers may run ahead of the progress texts.
constexpr std::size_t kCheckWindow = 64;

// The local "Update.inf" is missing or holds other bytes than the manifest the run compared
// (known by its digest).
bool LocalManifestDiffers(const std::string& localRoot, const std::string& comparedDigest) {
    const std::string digest = FileDigest(LocalPathOf(localRoot, "\\Update.inf"));
    return digest.empty() || digest != comparedDigest;
}

// The manifest of one server, compressed on the wire. When the stored "Update.inf" is still what
// this address sent last time, the request asks "changed since?"; a 304 then hands back the
// stored bytes, checked once more against their digest. The connection is closed either way:
// the manifest is the client's only request of a run.
std::string FetchManifest(THttpClient& http, const std::string& url, const std::string& localRoot,
                          const TManifestState& state, THttpValidators& validators) {
    const std::string stored = LocalPathOf(localRoot, "\\Update.inf");
    THttpRequestOptions request;
    request.compressed = true;
    const TManifestMemo* memo = state.Find(url);
    // Only the fleet benchmark turns this off, to measure what the validators save.
    const bool unconditional = std::getenv("KESTRUN_BENCH_UNCONDITIONAL") != nullptr;
    if (memo && !unconditional && FileDigest(stored) == memo->digest) request.ifChanged = memo->validators;

    THttpReplyInfo reply;
    std::string body;
    {
        TDisconnectGuard connection(http);
        body = http.Get(url, kMaxManifestBytes, request, &reply);
    }
    validators = reply.validators;
    if (!reply.notModified) return body;

    // The server's word stands only for the bytes it was asked about.
    if (validators.empty()) validators = request.ifChanged;
    const std::string notModified = "Der Server meldet für " + url + " keine Änderung (304 Not Modified), ";
    std::ifstream in(stored, std::ios::binary);
    if (!in) throw Error(notModified + "aber die gespeicherte Update.inf fehlt");
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad() || ManifestDigest(body) != memo->digest)
        throw Error(notModified + "aber die gespeicherte Update.inf wurde seither verändert");
    return body;
}

// After a completed run: the validators stand for the stored "Update.inf" only when it holds
// exactly the bytes the run compared (the stored copy comes from a second address).
void RememberManifest(TManifestState& state, const std::string& url, const THttpValidators& validators,
                      const std::string& localRoot, const std::string& comparedDigest) {
    const std::string digest = FileDigest(LocalPathOf(localRoot, "\\Update.inf"));
    if (!digest.empty() && digest == comparedDigest)
        state.Remember(TManifestMemo{url, validators, digest});
    else
        state.Forget(url);
    try {
        state.Save(digest);
    } catch (...) {
        // Only a saving for the next run: it then asks without validators.
    }
}

}  // namespace

void TdmUpdate::StartUpdateProcess(platform::WindowHandle aHandle) {
    // The window allows one run at a time; a second request while one runs would share the
    // HTTP clients with it, so it is ignored.
    if (running_) return;
    fHandle = aHandle;
    if (worker_.joinable()) worker_.join();  // the previous run has ended; reap its thread
    running_ = true;
    IdHTTP1->IsCancelled = [this] { return cancel_.load(); };
    worker_ = std::thread([this] {
        RunBody();
        running_ = false;
    });
}

void TdmUpdate::UpdateEvent(const std::string& MsgText, std::int32_t FileNo, std::int32_t FileCount, bool Finish) {
    if (OnUpdateEvent) OnUpdateEvent(MsgText, FileNo, FileCount, Finish);
}

std::string TdmUpdate::LocalRoot() {
    if (tools_.IsIdeRunning()) return exeDir_ + "/../Produktiv";
    return exeDir_;
}

void TdmUpdate::StartProgramm() {
    std::string folder = exeDir_ + "/";
    if (tools_.IsIdeRunning()) folder += "../Produktiv/";
    platform::OpenWithDesktop(folder + PrgFileName);
}

void TdmUpdate::RunBody() {
    std::uintptr_t errorCount = 0;
    std::string err_msg;
    auto checkCancel = [this] {
        if (cancel_) throw Cancelled();
    };
    try {
        const std::string localRoot = LocalRoot();
        bool altServer = false;
        std::string body;
        std::vector<TManifestLine> UpdateInfFromHTTP;
        TManifestState state(localRoot);
        state.Load();
        std::string manifestUrl;
        THttpValidators validators;
        auto fetch = [&](const std::string& url) {
            manifestUrl = url;
            return FetchManifest(*IdHTTP1, url, localRoot, state, validators);
        };
        // With keys configured a manifest counts as fetched only once its signature holds; a
        // forgery fails its server like any other error.
        std::optional<std::uint64_t> sequence;
        auto fetchManifest = [&](const std::string& url) {
            std::string bytes = fetch(url);
            if (SignatureRequired()) sequence = VerifyManifest(url, bytes);
            return bytes;
        };

        try {
            body = fetchManifest(ManifestURL());
        } catch (const std::exception&) {
            altServer = true;
            err_msg = CurrentErrorText();
        }
        checkCancel();
        // A manifest the updater must not act on (a path leaving the local root) is refused by
        // the parser before any file is touched; that ends the run rather than switching servers.
        if (!altServer) {
            UpdateInfFromHTTP = ParseManifest(body);
            if (UpdateInfFromHTTP.empty()) altServer = true;
        }

        if (altServer) {
            try {
                body = fetchManifest(ManifestURL2());
            } catch (const std::exception&) {
                errorCount = 1;
                err_msg += "\r\n" + CurrentErrorText();
                ui_.ShowMessageSync(err_msg);
                throw Error(err_msg);
            }
            checkCancel();
            UpdateInfFromHTTP = ParseManifest(body);
        }
        if (sequence) AcceptSequence(*sequence);
        RemoveLeftoversInFolders(UpdateInfFromHTTP, localRoot);
        // From here on the text is needed only for comparing: its digest stands for it, and a
        // large manifest is no longer held twice while its files are checked and fetched.
        const std::string bodyDigest = ManifestDigest(body);
        std::string().swap(body);
        const auto count = static_cast<std::int32_t>(UpdateInfFromHTTP.size());

        // The lines to fetch move to the front of the list: a second list would double the
        // memory of a large manifest.
        // The local files are hashed on a few workers ahead of this loop, which takes their
        // verdicts in manifest order: texts, selection and the first error stay as one thread
        // would produce them. Workers only read lines this loop has not reached yet.
        std::size_t kept = 0;
        {
            std::vector<char> wanted(static_cast<std::size_t>(count));
            OrderedPool checks(wanted.size(), OrderedPool::DefaultWorkers(), kCheckWindow, [&](std::size_t j) {
                if (cancel_) return;
                wanted[j] = NeedsFetch(UpdateInfFromHTTP[j], localRoot, tools_) ? 1 : 0;
            });
            for (std::int32_t i = 0; i < count; ++i) {
                checkCancel();
                TManifestLine& a = UpdateInfFromHTTP[static_cast<std::size_t>(i)];
                ui_.Synchronize([&] { UpdateEvent(FormatProgress("Prüfe ", i + 1, count, a.path), i + 1, count, false); });
                checks.Wait(static_cast<std::size_t>(i));
                checkCancel();
                if (wanted[static_cast<std::size_t>(i)]) {
                    if (kept != static_cast<std::size_t>(i)) UpdateInfFromHTTP[kept] = std::move(a);
                    ++kept;
                }
            }
        }
        UpdateInfFromHTTP.resize(kept);
        const std::vector<TManifestLine> UpdateFiles = std::move(UpdateInfFromHTTP);
        checkCancel();
        // Every file is current, but an earlier run may have ended before it stored the manifest
        // and the date: without them the availability check would report an update forever.
        const bool storeManifest =
            UpdateFiles.empty() && count > 0 && LocalManifestDiffers(localRoot, bodyDigest);

        ClearTypeChanges(UpdateFiles, localRoot, tools_);
        if (DownloadAndUpdateFiles(UpdateFiles, localRoot, altServer, storeManifest)) {
            RememberManifest(state, manifestUrl, validators, localRoot, bodyDigest);
            completed_ = true;
            ui_.Synchronize([this] {
                ui_.ShowMessage("Das Update ist beendet.");
                if (fStartProgram) StartProgramm();
                ui_.Terminate();
            });
        } else {
            checkCancel();
            errorCount = 1;
        }
    } catch (const Cancelled&) {
        // The application is closing: nothing more is shown or posted.
        return;
    } catch (const std::exception&) {
        if (errorCount == 0) {
            // An error nobody has shown yet (a local file that cannot be hashed, a refused
            // manifest, a configuration file that cannot be written): it fails the run.
            errorCount = 1;
            try {
                ui_.ShowMessageSync(CurrentErrorText());
            } catch (const Cancelled&) {
                return;
            } catch (const std::exception&) {
                // Nothing is left to show it with; the completion message still reports the failure.
            }
        }
    }
    if (cancel_) return;
    // Ready for the next start before the window learns of the end, so that a Download
    // clicked right after the completion message is not ignored.
    running_ = false;
    ui_.PostMessage(fHandle, platform::WM_UPDATE_FINISHED, errorCount, 0);
}

}  // namespace kestrun
