// update_run.cpp -- the update run: its worker, the manifest fetch with fall-back, the check of every
// listed file, and the end of a run.
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/ordered_pool.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/os.h"
#include "tools/http_client.h"
#include "update/check_record.h"
#include "update/dm_update.h"
#include "update/leftovers.h"
#include "update/manifest_state.h"
#include "update/run_texts.h"
#include "update/selection.h"

namespace kestrun {

namespace {

// How many lines the hashing workers may run ahead of the progress texts.
constexpr std::size_t kCheckWindow = 64;
// Texts of checked files handed to the user-interface thread at once, at most.
constexpr std::int32_t kCheckBatch = 32;

// Only a copy of the program built for the fleet benchmark (bench/CMakeLists.txt) asks without
// validators, to measure what they save; nothing at run time can switch them off.
#ifdef KESTRUN_BENCH_UNCONDITIONAL
constexpr bool kAskIfChanged = false;
#else
constexpr bool kAskIfChanged = true;
#endif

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
TByteBuffer FetchManifest(THttpClient& http, const std::string& url, const std::string& localRoot,
                          const TManifestState& state, THttpValidators& validators) {
    const std::string stored = LocalPathOf(localRoot, "\\Update.inf");
    THttpRequestOptions request;
    request.compressed = true;
    const TManifestMemo* memo = state.Find(url);
    if (memo && kAskIfChanged && FileDigest(stored) == memo->digest) request.ifChanged = memo->validators;

    THttpReplyInfo reply;
    TByteBuffer body;
    {
        TDisconnectGuard connection(http);
        body = http.GetBuffer(url, kMaxManifestBytes, request, &reply);
    }
    validators = reply.validators;
    if (!reply.notModified) return body;

    // The server's word stands only for the bytes it was asked about.
    if (validators.empty()) validators = request.ifChanged;
    const std::string notModified = "Der Server meldet für " + url + " keine Änderung (304 Not Modified), ";
    std::ifstream in(platform::PathFromUtf8(stored), std::ios::binary);
    if (!in) throw Error(notModified + "aber die gespeicherte Update.inf fehlt");
    // Read into a block of its size: growing by doubling would hold it twice for a moment.
    body = TByteBuffer();
    std::error_code ec;
    const std::uintmax_t bytes = std::filesystem::file_size(platform::PathFromUtf8(stored), ec);
    if (!ec && bytes <= static_cast<std::uintmax_t>(kMaxManifestBytes)) body.Reserve(static_cast<std::size_t>(bytes));
    char block[1 << 16];
    while (in.read(block, sizeof block) || in.gcount() > 0) body.Append(block, static_cast<std::size_t>(in.gcount()));
    if (in.bad() || ManifestDigest(body.view()) != memo->digest)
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

// The manifest a run acts on, and what the run keeps of the server that sent it.
struct TdmUpdate::TRunManifest {
    TManifest lines;
    std::string digest;      // SHA-256 of its bytes, taken before the parse gave them back
    bool altServer = false;  // it came from the secondary server
    std::string url;
    THttpValidators validators;
};

TdmUpdate::TRunManifest TdmUpdate::FetchRunManifest(const std::string& localRoot, TManifestState& state) {
    TRunManifest manifest;
    TByteBuffer body;
    std::string primaryError;
    // With keys configured a manifest counts as fetched only once its signature holds; a
    // forgery fails its server like any other error.
    std::optional<std::uint64_t> sequence;
    auto fetch = [&](const std::string& url) {
        manifest.url = url;
        TByteBuffer bytes = FetchManifest(*IdHTTP1, url, localRoot, state, manifest.validators);
        if (SignatureRequired()) sequence = VerifyManifest(url, bytes.view());
        return bytes;
    };

    try {
        body = fetch(ManifestURL());
    } catch (const std::exception&) {
        manifest.altServer = true;
        primaryError = ServerLines(kPrimaryServer, CurrentErrorText());
    }
    if (cancel_) throw Cancelled();
    // A manifest the updater must not act on (a path leaving the local root) is refused by
    // the parser before any file is touched; that ends the run rather than switching servers.
    // The text gives its memory back as it is parsed: its digest stands for it from then on, and
    // a large manifest is not held twice while its files are checked and fetched.
    if (!manifest.altServer) {
        manifest.digest = ManifestDigest(body.view());
        manifest.lines = ParseManifest(std::move(body));
        if (manifest.lines.empty()) manifest.altServer = true;
    }

    if (manifest.altServer) {
        manifest.lines = TManifest();
        try {
            body = fetch(ManifestURL2());
        } catch (const std::exception&) {
            throw Error(primaryError + "\r\n" + ServerLines(kSecondaryServer, CurrentErrorText()));
        }
        if (cancel_) throw Cancelled();
        manifest.digest = ManifestDigest(body.view());
        manifest.lines = ParseManifest(std::move(body));
    }
    if (sequence) AcceptSequence(*sequence);
    return manifest;
}

TManifest TdmUpdate::SelectOutdated(TManifest lines, const std::string& localRoot, TCheckRecord& record) {
    const auto count = static_cast<std::int32_t>(lines.size());
    // The local files are hashed on a few workers ahead of this loop, which takes their
    // verdicts in manifest order: texts, selection and the first error stay as one thread
    // would produce them.
    std::vector<char> wanted(lines.size());
    {
        OrderedPool checks(wanted.size(), OrderedPool::DefaultWorkers(), kCheckWindow, [&](std::size_t j) {
            if (cancel_) return;
            wanted[j] = record.NeedsFetch(j, lines[j], localRoot, tools_) ? 1 : 0;
        });
        // The texts of the files already checked go over in one hand-over, together with the
        // text of the next one still being checked (shown while it is): a hand-over per file
        // would cost more than the check of a file the record vouches for.
        for (std::int32_t i = 0; i < count;) {
            if (cancel_) throw Cancelled();
            std::int32_t end = i;
            while (end + 1 < count && end - i < kCheckBatch && checks.Ready(static_cast<std::size_t>(end))) ++end;
            ui_.Synchronize([&] {
                for (std::int32_t k = i; k <= end; ++k)
                    UpdateEvent(FormatProgress("Prüfe ", k + 1, count, lines.Path(static_cast<std::size_t>(k))), k + 1,
                                count, false);
            });
            for (; i <= end; ++i) checks.Wait(static_cast<std::size_t>(i));
            if (cancel_) throw Cancelled();
        }
    }
    // The lines to fetch stay where they are: a second list would double the memory of a
    // large manifest.
    lines.Retain(wanted);
    return lines;
}

void TdmUpdate::RunBody() {
    std::uintptr_t errorCount = 0;
    try {
        const std::string localRoot = LocalRoot();
        TManifestState state(localRoot);
        state.Load();
        TRunManifest manifest = FetchRunManifest(localRoot, state);
        const std::vector<std::string> partials = RemoveLeftoversInFolders(manifest.lines, localRoot);
        const std::size_t count = manifest.lines.size();
        // Unchanged files are taken from what the last completed run verified; a full check
        // reads them all.
        TCheckRecord record(localRoot);
        record.Load(manifest.digest, count, VerifyAlways);
        TManifest UpdateFiles = SelectOutdated(std::move(manifest.lines), localRoot, record);
        if (cancel_) throw Cancelled();
        RemovePartialsNotFetched(partials, UpdateFiles, localRoot);
        // Every file is current, but an earlier run may have ended before it stored the manifest
        // and the date: without them the availability check would report an update forever.
        const bool storeManifest =
            UpdateFiles.empty() && count > 0 && LocalManifestDiffers(localRoot, manifest.digest);

        const bool done = DownloadAndUpdateFiles(UpdateFiles, localRoot, manifest.altServer, storeManifest);
        // The lines are not needed any more: the check record is written without them beside it.
        UpdateFiles = TManifest();
        if (done) {
            RememberManifest(state, manifest.url, manifest.validators, localRoot, manifest.digest);
            try {
                record.Save();
            } catch (...) {
                // Only a saving for the next run: without the record it reads every file.
            }
            completed_ = true;
            ui_.Synchronize([this] {
                ui_.ShowMessage("Das Update ist beendet.");
                if (fStartProgram) StartProgramm();
                ui_.Terminate();
            });
        } else {
            if (cancel_) throw Cancelled();
            errorCount = 1;
        }
    } catch (const Cancelled&) {
        // The application is closing: nothing more is shown or posted.
        return;
    } catch (const std::exception&) {
        // An error nobody has shown yet (both servers failed, a local file that cannot be hashed,
        // a refused manifest, a configuration file that cannot be written): it fails the run.
        errorCount = 1;
        try {
            ui_.ShowMessageSync(CurrentErrorText());
        } catch (const Cancelled&) {
            return;
        } catch (const std::exception&) {
            // Nothing is left to show it with; the completion message still reports the failure.
        }
    }
    if (cancel_) return;
    // Ready for the next start before the window learns of the end, so that a Download
    // clicked right after the completion message is not ignored.
    running_ = false;
    ui_.Post(fHandle, platform::WM_UPDATE_FINISHED, errorCount, 0);
}

}  // namespace kestrun
