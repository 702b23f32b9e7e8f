// main_window.h -- TfrMain of the Qt face: history view, toolbar, progress bars, status text,
// drawing what the window logic decides.
#pragma once

#include <QByteArray>
#include <QMainWindow>

#include <cstdint>
#include <functional>
#include <string>

#include "app/window_logic.h"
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

class TfrMain : public QMainWindow, private TWindowFace {
public:
    // exePath: the path the single-instance test locks; empty means the running executable.
    TfrMain(TdmTools& tools, TdmUpdate& update, QtHandover& ui, std::string exePath = {});
    ~TfrMain() override;

    // ---- handlers (the logic's, reached through the window) ----
    void FormCreate(QObject* Sender);
    void FormShow(QObject* Sender);
    void WMStartUpdate() { logic_.WMStartUpdate(); }
    void acDownloadExecute(QObject*) { logic_.acDownloadExecute(); }
    void acBeendenExecute(QObject*) { logic_.acBeendenExecute(); }
    void WMUpdateFinished(std::uintptr_t wParam) { logic_.WMUpdateFinished(wParam); }
    void UpdateProgress(const std::string& MsgText, std::int32_t FileNo, std::int32_t FileCount, bool Finish) {
        logic_.UpdateProgress(MsgText, FileNo, FileCount, Finish);
    }
    // Called on the transfer's thread; each hands its value to the GUI thread and waits.
    void setHTTPStatus(std::int64_t aCount) { logic_.setHTTPStatus(aCount); }
    void setHTTPStatusMax(std::int64_t aMax) { logic_.setHTTPStatusMax(aMax); }
    void dxBarManager1Docking(QToolBar* Sender, Qt::ToolBarArea Style, QWidget* DockControl, bool& CanDocking);

    platform::WindowHandle Handle() const { return logic_.Handle(); }
    // The show step has run, history included (it runs once, after the window's first paint).
    bool FormShowDone() const { return logic_.FormShowDone(); }
    // The whole text of status panel 2 (the panel may show it shortened).
    QString StatusText() const;
    // Replaces the history view's document with one built apart from the view.
    void ShowHistory(const QByteArray& bytes);
    // The program's exit status once the loop has ended.
    int ExitStatus() const { return logic_.ExitStatus(); }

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
    // ---- TWindowFace ----
    TBarValues& BarValues(Bar bar) override;
    void BarChanged(Bar bar) override;
    void SetStatusText(const std::string& text) override;
    void SetDownloadEnabled(bool enabled) override;
    bool DownloadEnabled() const override;
    void ShowHistoryDocument(const std::string& rtf) override;
    void RepaintNow() override;
    void CloseWindow() override;
    void Queue(std::function<void()> job) override;
    void ShowError(const std::string& text) override;

    void BuildToolbar();
    void BuildStatusBar();
    void StartShowStep();

    enum class ShowStep { NotShown, WaitingForPaint, Started };

    QtHandover& ui_;
    std::string exePath_;
    ShowStep showStep_ = ShowStep::NotShown;
    TMainWindowLogic logic_;
};

// The process-wide objects, set by start-up.
extern TdmTools* dmTools;
extern TdmUpdate* dmUpdate;
extern TfrMain* frMain;

}  // namespace kestrun
