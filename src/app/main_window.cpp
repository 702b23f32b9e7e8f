// main_window.cpp -- TfrMain: its design in Qt and the handlers of the show step, the runs and
// their progress.
#include "app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QStatusBar>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QToolBar>

#include <sstream>

#include "app/icons.h"
#include "app/progress_bar.h"
#include "app/qt_handover.h"
#include "app/rtf_reader.h"
#include "base/utility.h"
#include "platform/error.h"
#include "platform/os.h"
#include "tools/dm_tools.h"
#include "update/dm_update.h"

namespace kestrun {

TdmTools* dmTools = nullptr;
TdmUpdate* dmUpdate = nullptr;
TfrMain* frMain = nullptr;

namespace {

QFont TahomaFont(int pixelSize) {
    QFont f;
    // Tahoma where it is installed, else the closest sans serif face.
    f.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(pixelSize);
    return f;
}

QWidget* Container(TProgressBar* bar, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(1, 2, 1, 2);
    layout->addWidget(bar);
    box->setFixedWidth(100);
    return box;
}

}  // namespace

TfrMain::TfrMain(TdmTools& tools, TdmUpdate& update, QtHandover& ui, std::string exePath)
    : tools_(tools), update_(update), ui_(ui), exePath_(std::move(exePath)) {
    setWindowTitle(QStringLiteral("Kestrun"));
    setWindowIcon(QIcon(DrawGlobeDownloadIcon()));
    setFont(TahomaFont(13));
    setBackgroundRole(QPalette::Button);
    resize(644, 428);

    BuildToolbar();

    RichEdit1 = new QTextEdit(this);
    RichEdit1->setObjectName(QStringLiteral("RichEdit1"));
    RichEdit1->setFont(TahomaFont(13));
    RichEdit1->setAcceptRichText(true);
    // Half an inch, the tab stop rich-text documents assume when they set none.
    RichEdit1->setTabStopDistance(48);
    setCentralWidget(RichEdit1);

    BuildStatusBar();

    handle_ = ui_.RegisterWindow(this);
    FormCreate(this);
}

TfrMain::~TfrMain() { ui_.UnregisterWindow(handle_); }

void TfrMain::BuildToolbar() {
    acBeenden = new QAction(QIcon(DrawHouseIcon()), QStringLiteral("Beenden"), this);
    acBeenden->setObjectName(QStringLiteral("acBeenden"));
    connect(acBeenden, &QAction::triggered, this, [this] { Guarded([this] { acBeendenExecute(acBeenden); }); });

    acDownload = new QAction(QIcon(DrawGlobeDownloadIcon()), QStringLiteral("Download"), this);
    acDownload->setObjectName(QStringLiteral("acDownload"));
    connect(acDownload, &QAction::triggered, this, [this] {
        Guarded([this] {
            try {
                acDownloadExecute(acDownload);
            } catch (...) {
                // No run started, so no completion message will make the window ready again.
                tools_.fHTTPStatusCallback = nullptr;
                tools_.fHTTPStatusCallbackMax = nullptr;
                acDownload->setEnabled(true);
                throw;
            }
        });
    });

    dxBarManager1Bar1 = new QToolBar(QStringLiteral("Toolbar 1"), this);
    dxBarManager1Bar1->setObjectName(QStringLiteral("dxBarManager1Bar1"));
    dxBarManager1Bar1->setFont(QApplication::font());
    dxBarManager1Bar1->setIconSize(QSize(32, 32));
    dxBarManager1Bar1->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    dxBarManager1Bar1->setFixedHeight(58);
    dxBarManager1Bar1->setMovable(false);
    dxBarManager1Bar1->setFloatable(false);
    dxBarManager1Bar1->setContextMenuPolicy(Qt::PreventContextMenu);
    dxBarManager1Bar1->toggleViewAction()->setVisible(false);
    dxBarManager1Bar1->addAction(acBeenden);
    dxBarManager1Bar1->addAction(acDownload);
    addToolBar(Qt::TopToolBarArea, dxBarManager1Bar1);
    setContextMenuPolicy(Qt::NoContextMenu);  // no menu to hide the toolbar

    // The toolbar may stay only where it was docked: every other area is asked and refused.
    Qt::ToolBarAreas allowed = Qt::TopToolBarArea;
    for (Qt::ToolBarArea area : {Qt::LeftToolBarArea, Qt::RightToolBarArea, Qt::BottomToolBarArea}) {
        bool canDocking = true;
        dxBarManager1Docking(dxBarManager1Bar1, area, this, canDocking);
        if (canDocking) allowed |= area;
    }
    dxBarManager1Bar1->setAllowedAreas(allowed);
}

void TfrMain::BuildStatusBar() {
    dxStatusBar1 = new QStatusBar(this);
    dxStatusBar1->setObjectName(QStringLiteral("dxStatusBar1"));
    dxStatusBar1->setFont(TahomaFont(11));
    dxStatusBar1->setFixedHeight(26);

    cxProgressBar1 = new TProgressBar;
    cxProgressBar1->setObjectName(QStringLiteral("cxProgressBar1"));
    cxProgressBar2 = new TProgressBar;
    cxProgressBar2->setObjectName(QStringLiteral("cxProgressBar2"));
    dxStatusBar1Container0 = Container(cxProgressBar1, dxStatusBar1);
    dxStatusBar1Container3 = Container(cxProgressBar2, dxStatusBar1);
    dxStatusBar1Panel2 = new QLabel(dxStatusBar1);
    dxStatusBar1Panel2->setObjectName(QStringLiteral("dxStatusBar1Panel2"));
    dxStatusBar1Panel2->setMinimumWidth(100);
    dxStatusBar1Panel2->setTextFormat(Qt::PlainText);

    dxStatusBar1->addWidget(dxStatusBar1Container0);
    dxStatusBar1->addWidget(dxStatusBar1Container3);
    dxStatusBar1->addWidget(dxStatusBar1Panel2, 1);
    setStatusBar(dxStatusBar1);
}

template <typename F>
void TfrMain::Guarded(F handler) {
    // Errors must not cross Qt's event loop: show them like any unhandled error.
    try {
        handler();
    } catch (const Cancelled&) {
        // the application is ending
    } catch (...) {
        ui_.ShowError(CurrentErrorText());
    }
}

QString TfrMain::StatusText() const { return dxStatusBar1Panel2->text(); }

void TfrMain::FormCreate(QObject*) {
    const std::string path = exePath_.empty() ? platform::ExecutablePath() : exePath_;
    if (IsAlreadyRunning(path)) ui_.Terminate();
}

void TfrMain::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    if (formShowQueued_) return;
    formShowQueued_ = true;
    if (const QScreen* screen = this->screen()) {
        const QRect frame = frameGeometry();
        move(screen->availableGeometry().center() - QPoint(frame.width() / 2, frame.height() / 2));
    }
    // After the window has been mapped, so it stands on the screen while the history loads.
    QTimer::singleShot(0, this, [this] {
        Guarded([this] { FormShow(this); });
        formShowDone_ = true;
    });
}

void TfrMain::FormShow(QObject*) {
    if (ui_.Terminated()) return;
    if (update_.UpdateUrlPart.empty()) return;
    update_.OnUpdateEvent = [this](const std::string& MsgText, std::int32_t FileNo, std::int32_t FileCount,
                                   bool Finish) { UpdateProgress(MsgText, FileNo, FileCount, Finish); };
    if (!tools_.CheckInternet()) return;
    {
        std::ostringstream stream;
        if (update_.LoadHistory(stream)) {
            const std::string bytes = stream.str();
            LoadHistoryDocument(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                *RichEdit1->document());
            RichEdit1->moveCursor(QTextCursor::Start);  // show the newest entries, at the top
        }
    }
    if (!tools_.IsIdeRunning()) ui_.PostMessage(handle_, platform::WM_START_UPDATE, 0, 0);
}

bool TfrMain::event(QEvent* e) {
    if (e->type() == WindowMessageEvent::Type()) {
        const auto* m = static_cast<WindowMessageEvent*>(e);
        if (m->Msg == platform::WM_START_UPDATE) {
            Guarded([this] { WMStartUpdate(); });
        } else if (m->Msg == platform::WM_UPDATE_FINISHED) {
            Guarded([this, m] { WMUpdateFinished(m->WParam); });
        }
        return true;
    }
    return QMainWindow::event(e);
}

void TfrMain::WMStartUpdate() {
    repaint();
    // An action runs only while enabled, so this does nothing during a run.
    if (acDownload->isEnabled()) acDownload->trigger();
}

void TfrMain::acDownloadExecute(QObject*) {
    acDownload->setEnabled(false);
    tools_.fHTTPStatusCallback = [this](std::int64_t aCount) { setHTTPStatus(aCount); };
    tools_.fHTTPStatusCallbackMax = [this](std::int64_t aMax) { setHTTPStatusMax(aMax); };
    update_.StartUpdateProcess(handle_);
}

void TfrMain::acBeendenExecute(QObject*) { close(); }

void TfrMain::closeEvent(QCloseEvent* e) {
    // Closing the main window ends the application; a running run is stopped after the loop.
    ui_.Terminate();
    e->accept();
}

void TfrMain::WMUpdateFinished(std::uintptr_t wParam) {
    if (wParam == 0) {
        dxStatusBar1Panel2->setText(QStringLiteral("Update beendet."));
        cxProgressBar1->SetPosition(cxProgressBar1->Max());
    } else {
        dxStatusBar1Panel2->setText(
            QStringLiteral("Es ist ein Fehler während des Updates aufgetreten! Das Update wurde abgebrochen.") +
            QString::number(static_cast<qulonglong>(wParam)));
    }
    tools_.fHTTPStatusCallback = nullptr;
    tools_.fHTTPStatusCallbackMax = nullptr;
    acDownload->setEnabled(true);
}

void TfrMain::UpdateProgress(const std::string& MsgText, std::int32_t FileNo, std::int32_t FileCount, bool) {
    if (FileCount > 0 && FileNo > 0) {
        cxProgressBar1->SetMax(FileCount);
        // One item ahead of the text, as the run has always shown it.
        cxProgressBar1->SetPosition(static_cast<double>(FileNo) + 1);
    }
    dxStatusBar1Panel2->setText(QString::fromStdString(MsgText));
}

void TfrMain::setHTTPStatus(std::int64_t aCount) {
    ui_.Synchronize([this, aCount] { cxProgressBar2->SetPosition(static_cast<double>(aCount)); });
}

void TfrMain::setHTTPStatusMax(std::int64_t aMax) {
    ui_.Synchronize([this, aMax] { cxProgressBar2->SetMax(static_cast<double>(aMax)); });
}

void TfrMain::dxBarManager1Docking(QToolBar*, Qt::ToolBarArea, QWidget*, bool& CanDocking) { CanDocking = false; }

}  // namespace kestrun
