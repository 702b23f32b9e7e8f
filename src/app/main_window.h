// main_window.h -- TfrMain, the main window: history view, toolbar, progress bars, status text.
#pragma once

#include <QMainWindow>

#include <cstdint>
#include <string>

#include "platform/ui_handover.h"

class QAction;
class QLabel;
class QStatusBar;
class QTextEdit;
class QToolBar;

namespace kestrun {

class QtHandover;
class TdmTools;
class TdmUpdate;
class TProgressBar;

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
    // The show step has run (it runs once, right after the window was first shown).
    bool FormShowDone() const { return formShowDone_; }
    // Text of status panel 2.
    QString StatusText() const;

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
    QLabel* dxStatusBar1Panel2 = nullptr;

protected:
    bool event(QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void BuildToolbar();
    void BuildStatusBar();
    template <typename F>
    void Guarded(F handler);

    TdmTools& tools_;
    TdmUpdate& update_;
    QtHandover& ui_;
    std::string exePath_;
    platform::WindowHandle handle_ = 0;
    bool formShowQueued_ = false;
    bool formShowDone_ = false;
};

// The process-wide objects, set by start-up.
extern TdmTools* dmTools;
extern TdmUpdate* dmUpdate;
extern TfrMain* frMain;

}  // namespace kestrun
