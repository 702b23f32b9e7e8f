// main_window.h -- TfrMain, the main window: history view, toolbar, progress bars, status text.
#pragma once

#include <QByteArray>
#include <QMainWindow>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "platform/ui_handover.h"

class QAction;
class QStatusBar;
class QTextEdit;
class QToolBar;

namespace kestrun {

class QtHandover;
class TdmTools;
class TdmUpdate;
class TProgressBar;
class TStatusText;

// Exit status of `kestrun`: scripts and launchers learn from it whether the client is current.
inline constexpr int kExitCompleted = 0;       // the update was installed, or a second start ended at once
inline constexpr int kExitRunFailed = 1;       // the last run ended with errors
inline constexpr int kExitNoConfiguration = 2; // "Kestrun.ini" lacks the update location
inline constexpr int kExitNotCompleted = 3;    // closed before any run completed (offline, or Beenden)

class TfrMain : public QMainWindow {
public:
    // exePath: the path the single-instance test locks; empty means the running executable.
    TfrMain(TdmTools& tools, TdmUpdate& update, QtHandover& ui, std::string exePath = {});
    ~TfrMain() override;

    // ---- handlers ----
    void FormCreate(QObject* Sender);
    void FormShow(QObject* Sender);
    void WMStartUpdate();
    void acDownloadExecute(QObject* Sender);
    void acBeendenExecute(QObject* Sender);
    void WMUpdateFinished(std::uintptr_t wParam);
    void UpdateProgress(const std::string& MsgText, std::int32_t FileNo, std::int32_t FileCount, bool Finish);
    // Called on the transfer's thread; each hands its value to the GUI thread and waits.
    void setHTTPStatus(std::int64_t aCount);
    void setHTTPStatusMax(std::int64_t aMax);
    void dxBarManager1Docking(QToolBar* Sender, Qt::ToolBarArea Style, QWidget* DockControl, bool& CanDocking);

    platform::WindowHandle Handle() const { return handle_; }
    // The show step has run, history included (it runs once, after the window's first paint).
    bool FormShowDone() const { return formShowDone_; }
    // The whole text of status panel 2 (the panel may show it shortened).
    QString StatusText() const;
    // Replaces the history view's document with one built apart from the view.
    void ShowHistory(const QByteArray& bytes);
    // The program's exit status once the loop has ended.
    int ExitStatus() const;

    // ---- components ----
    QToolBar* dxBarManager1Bar1 = nullptr;
    QAction* acBeenden = nullptr;
    QAction* acDownload = nullptr;
    QTextEdit* RichEdit1 = nullptr;
    QStatusBar* dxStatusBar1 = nullptr;
    QWidget* dxStatusBar1Container0 = nullptr;
    QWidget* dxStatusBar1Container3 = nullptr;
    TProgressBar* cxProgressBar1 = nullptr;
    TProgressBar* cxProgressBar2 = nullptr;
    TStatusText* dxStatusBar1Panel2 = nullptr;

protected:
    bool event(QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    // What the show step's worker brings back to the window.
    struct HistoryResult {
        bool online = false;
        bool loaded = false;
        QByteArray bytes;
        std::exception_ptr error;
    };

    void BuildToolbar();
    void BuildStatusBar();
    template <typename F>
    void Guarded(F handler);
    void StartShowStep();
    void HistoryArrived(const HistoryResult& result);
    void ShowByteCount();

    enum class ShowStep { NotShown, WaitingForPaint, Started };

    TdmTools& tools_;
    TdmUpdate& update_;
    QtHandover& ui_;
    std::string exePath_;
    platform::WindowHandle handle_ = 0;
    ShowStep showStep_ = ShowStep::NotShown;
    bool formShowDone_ = false;
    bool secondInstance_ = false;
    bool lastRunFailed_ = false;
    std::thread historyWorker_;
    std::atomic<bool> historyCancel_{false};
};

// The process-wide objects, set by start-up.
extern TdmTools* dmTools;
extern TdmUpdate* dmUpdate;
extern TfrMain* frMain;

}  // namespace kestrun
