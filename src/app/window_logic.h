// window_logic.h -- what the main window does, whatever draws it: the show step and its worker,
// the runs, their progress and outcome, the button states and the exit status. The Qt face
// (app/qt) and the Win32 face (app/win32) only draw what this decides.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <thread>

#include "platform/ui_handover.h"

namespace kestrun {

class TdmTools;
class TdmUpdate;

// Exit status of `kestrun`: scripts and launchers learn from it whether the client is current.
inline constexpr int kExitCompleted = 0;       // the update was installed, or a second start ended at once
inline constexpr int kExitRunFailed = 1;       // the last run ended with errors
inline constexpr int kExitNoConfiguration = 2; // "Kestrun.ini" lacks the update location
inline constexpr int kExitNotCompleted = 3;    // closed before any run completed (offline, or Beenden)

// The window's texts, the same on every face.
namespace window_text {
inline constexpr const char* kCaption = "Kestrun";
inline constexpr const char* kBeenden = "Beenden";
inline constexpr const char* kDownload = "Download";
inline constexpr const char* kFinished = "Update beendet.";
inline constexpr const char* kFailed = "Es ist ein Fehler während des Updates aufgetreten! Das Update wurde abgebrochen.";
inline constexpr const char* kOffline =
    "Keine Verbindung zum Internet: das Update startet nicht von selbst. Download versucht es erneut.";
inline constexpr const char* kFilesTip = "Dateien des Updates: erst geprüft, dann installiert";
inline constexpr const char* kBytesTip = "Bytes der laufenden Übertragung";
inline constexpr const char* kFilesCaption = "Dateien";
inline constexpr const char* kBytesCaption = "Bytes";
}  // namespace window_text

// What a message box says also goes to standard error, so a launcher's log or a script keeps it:
// "kestrun: " before its first line, its further lines indented to match.
void EchoMessage(const std::string& text);

// A byte count as the window names it: "1,0 MB", "976,6 KB", "512 Bytes" (units of 1024).
std::string ByteSizeText(double bytes);

// The values of a progress bar. Minimum 0; while the maximum is above the minimum every
// position given is clamped into [0, maximum], so a position beyond the maximum stands as full.
class TBarValues {
public:
    double Max() const { return max_; }
    double Position() const { return position_; }
    void SetMax(double value);
    void SetPosition(double value);
    // The part of the bar drawn filled, 0 to 1.
    double FilledFraction() const;

    // A short caption drawn on the bar and its tooltip, saying what it counts.
    std::string Caption;
    std::string Tip;

private:
    double Clamped(double value) const;
    double max_ = 100;
    double position_ = 0;
};

// What a face offers the logic. Everything is called on the user-interface thread.
class TWindowFace {
public:
    enum Bar { FileBar = 0, ByteBar = 1 };

    virtual ~TWindowFace() = default;
    // The values the face's bar draws; the face redraws it on BarChanged.
    virtual TBarValues& BarValues(Bar bar) = 0;
    virtual void BarChanged(Bar bar) = 0;
    virtual void SetStatusText(const std::string& text) = 0;
    virtual void SetDownloadEnabled(bool enabled) = 0;
    virtual bool DownloadEnabled() const = 0;
    // Replaces the history view's content with the RTF document; throws when the view refuses it.
    virtual void ShowHistoryDocument(const std::string& rtf) = 0;
    virtual void RepaintNow() = 0;
    virtual void CloseWindow() = 0;
    // Runs job later, in turn, on the user-interface thread (unless the window is gone by then).
    virtual void Queue(std::function<void()> job) = 0;
    // The modal box of an error that no handler caught.
    virtual void ShowError(const std::string& text) = 0;
    // The show step's network work or a run is going on (a face may show a busy cursor).
    virtual void SetBusy(bool) {}
};

// The handlers of the main window. Construct on the user-interface thread; the face calls
// FormCreate once its controls exist and FormShow once the window stands painted on the screen.
class TMainWindowLogic {
public:
    TMainWindowLogic(TdmTools& tools, TdmUpdate& update, platform::UiHandover& ui, TWindowFace& face);
    ~TMainWindowLogic();
    TMainWindowLogic(const TMainWindowLogic&) = delete;
    TMainWindowLogic& operator=(const TMainWindowLogic&) = delete;

    // The handle that the run posts its completion message to.
    void SetHandle(platform::WindowHandle handle) { handle_ = handle; }
    platform::WindowHandle Handle() const { return handle_; }

    // exePath: the path the single-instance test locks; empty means the running executable.
    void FormCreate(const std::string& exePath);
    void FormShow();
    // A posted window message: the start and the completion message. False for any other.
    bool Dispatch(unsigned msg, std::uintptr_t wParam);
    void WMStartUpdate();
    void WMUpdateFinished(std::uintptr_t wParam);
    void acDownloadExecute();
    // The click on Download: acDownloadExecute, and the window ready again when it fails.
    void TriggerDownload();
    void acBeendenExecute();
    // Closing the window, by Beenden or its frame: the application ends.
    void WindowClosing();
    void UpdateProgress(const std::string& MsgText, std::int32_t FileNo, std::int32_t FileCount, bool Finish);
    // Called on the transfer's thread; each hands its value to the user-interface thread and waits.
    void setHTTPStatus(std::int64_t aCount);
    void setHTTPStatusMax(std::int64_t aMax);

    // The show step has run, history included.
    bool FormShowDone() const { return formShowDone_; }
    // The program's exit status once the loop has ended.
    int ExitStatus() const;
    // Runs a handler; errors do not cross the toolkit's loop but are shown like any unhandled error.
    void Guarded(const std::function<void()>& handler);

private:
    struct HistoryResult {
        bool online = false;
        bool loaded = false;
        std::string bytes;
        std::exception_ptr error;
    };
    void HistoryArrived(const HistoryResult& result);
    void ShowByteCount();
    void UpdateBusy();

    TdmTools& tools_;
    TdmUpdate& update_;
    platform::UiHandover& ui_;
    TWindowFace& face_;
    platform::WindowHandle handle_ = 0;
    bool formShowDone_ = false;
    bool secondInstance_ = false;
    bool lastRunFailed_ = false;
    bool running_ = false;
    std::thread historyWorker_;
    std::atomic<bool> historyCancel_{false};
};

}  // namespace kestrun
