// dm_update.h -- TdmUpdate, the update module: configuration, manifest, update run,
// installation, change history, availability check and self-update.
// Its methods are spread over one file per responsibility (config.cpp, update_run.cpp,
// install.cpp, history.cpp, availability.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/manifest.h"
#include "platform/error.h"
#include "platform/ui_handover.h"
#include "tools/dm_tools.h"
#include "tools/http_client.h"
#include "update/ini_store.h"
#include "update/run_texts.h"

namespace kestrun {

class TManifestState;
class TCheckRecord;

using TUpdateEvent =
    std::function<void(const std::string& MsgText, std::int32_t FileNo, std::int32_t FileCount, bool Finish)>;
// What lies behind an installation's OnUpdateEvent, raised just before it: the file's place among
// the files the run installs (from 1), their number, its size as the manifest gives it, the sizes
// of the files announced before it, and of all of them.
using TUpdateBytesEvent = std::function<void(std::int32_t FileNo, std::int32_t FileCount, std::int64_t FileSize,
                                             std::int64_t BytesBefore, std::int64_t BytesTotal)>;

// Section of both configuration files.
inline constexpr const char* kSection = "Tovenhall";
inline constexpr const char* kConfigFileName = "Kestrun.ini";
inline constexpr const char* kMissingConfigText = "ini Datei mit der Updatekonfiguration fehlt!";
// Host names of the primary (HTTPS) and secondary (HTTP) update server when "Kestrun.ini" names none.
inline constexpr const char* kDefaultFTPHost = "update.tovenhall.example";
inline constexpr const char* kDefaultFTPHost2 = "update2.tovenhall.example";

class TdmUpdate {
public:
    // exeDir: the folder of "Kestrun.ini" and of the local root (GetExeDir() in the programs).
    // The constructor runs DataModuleCreate.
    TdmUpdate(TdmTools& tools, platform::UiHandover& ui, std::string exeDir);
    ~TdmUpdate();  // cancels a running run and waits for its worker
    TdmUpdate(const TdmUpdate&) = delete;
    TdmUpdate& operator=(const TdmUpdate&) = delete;

    // ---- configuration ----
    std::string UpdateUrlPart;
    std::string DefaultUpdateURL;
    std::string DefaultUpdateInfURL;
    std::string DefaultUpdateURL2;
    std::string DefaultUpdateInfURL2;
    std::string FTPRootPath;
    std::string FTPHost;
    std::string FTPRootPath2;
    std::string FTPHost2;
    std::string PrgFileName;
    std::string CAFile;  // resolved to an absolute path, or empty
    // Base64 Ed25519 public keys separated by ","; when set, only signed manifests are acted on.
    std::string UpdatePublicKey;
    // "VerifyAlways=1" (or kestrun-cli update --verify): every run reads every listed file
    // instead of trusting what the last run recorded of the unchanged ones.
    bool VerifyAlways = false;

    void DataModuleCreate();
    void GetUpdateUrlPart();

    // Address forming; each throws kestrun::Error for a malformed template.
    std::string FormatTemplate(const std::string& tmpl) const;
    std::string ManifestURL() const;   // primary manifest to compare
    std::string ManifestURL2() const;  // secondary manifest to compare
    std::string Base() const;          // primary base
    std::string Base2() const;         // secondary base
    std::string HistoryURL() const;
    std::string SelfUpdateURL() const;

    const std::string& exeDir() const { return exeDir_; }

    // ---- components ----
    std::unique_ptr<THttpClient> IdHTTP1;
    TIniStore Ini;
    TIniStore PrgIni;
    TUpdateEvent OnUpdateEvent;
    TUpdateBytesEvent OnUpdateBytes;
    platform::WindowHandle fHandle = 0;

    // ---- update run ----
    void StartUpdateProcess(platform::WindowHandle aHandle);
    void UpdateEvent(const std::string& MsgText, std::int32_t FileNo, std::int32_t FileCount, bool Finish);
    void StartProgramm();
    // The local root of a run: the executable's folder, or its "../Produktiv" sibling while the
    // development environment runs.
    std::string LocalRoot();
    // Stops a running run at its next safe point and waits for its worker. Call it after the
    // user-interface loop has ended, when Synchronize throws kestrun::Cancelled.
    void CancelRun();
    // Hosts that only install (kestrun-cli update --no-start) switch off the client's start.
    bool fStartProgram = true;
    bool RunInProgress() const;
    // A run of this process has installed the update (the end message follows); the window's
    // exit status reports it.
    bool UpdateCompleted() const { return completed_; }

    // ---- installation ----
    // With storeManifest, an empty list still stores the server's manifest and records the date
    // (a run that ended before it stored them left every file current).
    bool DownloadAndUpdateFiles(const TManifest& UpdateFiles, const std::string& localRoot,
                                bool altServer, bool storeManifest = false);

    // ---- signed updates (signature_check.cpp) ----
    bool SignatureRequired() const;
    // Fetches the signature file beside manifestUrl and checks the fetched manifest against it
    // and against the highest sequence number accepted so far; returns its sequence number.
    // Throws kestrun::Error with the reason.
    std::uint64_t VerifyManifest(const std::string& manifestUrl, std::string_view manifest);
    // The highest sequence number accepted so far, from the updater's state file in the local
    // root (or, before the first write there, from "Kestrun.ini").
    std::uint64_t StoredSequence();
    // Records the sequence number of an accepted manifest when it is the highest so far.
    void AcceptSequence(std::uint64_t sequence);
    // MD5 and size of the updater's own line in the primary server's verified manifest; throws
    // kestrun::Error when the manifest does not verify or lists no such line.
    ExpectedContent SignedSelfUpdateContent();

    // ---- change history ----
    // With `why`, a failed fetch leaves its reason there (nothing is shown).
    bool LoadHistory(std::ostream& s, std::string* why = nullptr);

    // ---- availability check and self-update ----
    bool ExistUpdate();
    void UpdateMySelf();
    void StartUpdateProgramm();

private:
    struct TRunManifest;
    void RunBody();
    // The primary server's manifest, else the secondary's; throws with both errors when neither
    // can be used.
    TRunManifest FetchRunManifest(const std::string& localRoot, TManifestState& state);
    // The lines whose local file is missing or differs, in manifest order, with their progress texts.
    TManifest SelectOutdated(TManifest lines, const std::string& localRoot, TCheckRecord& record);
    // Fetches and installs the files, then the manifest to store; each changed folder is flushed
    // before the manifest. False when a file failed (its error has been shown).
    bool InstallFiles(const TManifest& files, const std::string& localRoot, bool altServer,
                      const std::string& prgIniPath, std::unordered_set<std::size_t>& tidied);
    std::uint64_t SequenceInConfig();
    // "LastUpdateTest" of the client program's configuration file: today.
    void RecordUpdateDate(const std::string& prgIniPath);
    // A transfer step (the toolkit throws) with `server`: its failure is shown to the user, a
    // failure of the transfer naming the server, and the worker waits until the message is
    // closed, then the step counts as failed.
    template <typename Step>
    bool ShownOnFailure(const char* server, Step&& step) {
        try {
            return step();
        } catch (const TransferError&) {
            ui_.ShowMessageSync(ServerLines(server, CurrentErrorText()));
            return false;
        } catch (const std::exception&) {
            ui_.ShowMessageSync(CurrentErrorText());
            return false;
        }
    }
    // "ini Datei mit der Updatekonfiguration fehlt!" and which key of which file it is; ends the
    // application.
    void MissingConfiguration(const std::string& key);

    TdmTools& tools_;
    platform::UiHandover& ui_;
    std::string exeDir_;
    std::thread worker_;
    std::atomic<bool> running_{false};
    std::atomic<bool> cancel_{false};
    std::atomic<bool> completed_{false};
};

}  // namespace kestrun
