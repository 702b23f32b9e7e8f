// main_window.cpp -- TfrMain: its design in Qt and the handlers of the show step, the runs and
// their progress.
#include "app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLocale>
#include <QPointer>
#include <QScreen>
#include <QStatusBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QToolBar>

#include <sstream>

#include "app/icons.h"
#include "app/progress_bar.h"
#include "app/qt_handover.h"
#include "app/rtf_reader.h"
#include "app/status_text.h"
#include "base/utility.h"
#include "platform/error.h"
#include "platform/os.h"
#include "tools/dm_tools.h"
#include "tools/http_client.h"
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

// Should the window never be painted (shown on another workspace), the show step starts anyway.
constexpr int kPaintWaitMs = 1500;

// What the bars count, for their captions and tooltips; the offline note in the status bar.
const char* const kFilesTip = "Dateien des Updates: erst geprüft, dann installiert";
const char* const kBytesTip = "Bytes der laufenden Übertragung";
const char* const kOfflineText =
    "Keine Verbindung zum Internet: das Update startet nicht von selbst. Download versucht es erneut.";

QString Size(double bytes) {
    return QLocale(QLocale::German).formattedDataSize(static_cast<qint64>(bytes), 1, QLocale::DataSizeTraditionalFormat);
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
    // The history is only read: selectable with the mouse, but no caret and no typing.
    RichEdit1->setReadOnly(true);
    RichEdit1->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    // Half an inch, the tab stop rich-text documents assume when they set none.
    RichEdit1->setTabStopDistance(48);
    setCentralWidget(RichEdit1);

    BuildStatusBar();

    handle_ = ui_.RegisterWindow(this);
    ui_.SetMainWindow(this);
    FormCreate(this);
}

TfrMain::~TfrMain() {
    // The loop has ended: a history request still waiting stops at its next progress poll.
    historyCancel_ = true;
    if (historyWorker_.joinable()) {
        historyWorker_.join();
        update_.IdHTTP1->IsCancelled = nullptr;
    }
    ui_.SetMainWindow(nullptr);
    ui_.UnregisterWindow(handle_);
}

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
    cxProgressBar1->setToolTip(QString::fromUtf8(kFilesTip));
    cxProgressBar1->SetText(QStringLiteral("Dateien"));
    cxProgressBar2 = new TProgressBar;
    cxProgressBar2->setObjectName(QStringLiteral("cxProgressBar2"));
    cxProgressBar2->setToolTip(QString::fromUtf8(kBytesTip));
    cxProgressBar2->SetText(QStringLiteral("Bytes"));
    dxStatusBar1Container0 = Container(cxProgressBar1, dxStatusBar1);
    dxStatusBar1Container3 = Container(cxProgressBar2, dxStatusBar1);
    dxStatusBar1Panel2 = new TStatusText(dxStatusBar1);
    dxStatusBar1Panel2->setObjectName(QStringLiteral("dxStatusBar1Panel2"));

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
    } catch (const std::exception&) {
        ui_.ShowError(CurrentErrorText());
    }
}

QString TfrMain::StatusText() const { return dxStatusBar1Panel2->Text(); }

int TfrMain::ExitStatus() const {
    if (update_.UpdateUrlPart.empty()) return kExitNoConfiguration;
    if (secondInstance_ || update_.UpdateCompleted()) return kExitCompleted;
    return lastRunFailed_ ? kExitRunFailed : kExitNotCompleted;
}

void TfrMain::FormCreate(QObject*) {
    const std::string path = exePath_.empty() ? platform::ExecutablePath() : exePath_;
    if (IsAlreadyRunning(path)) {
        secondInstance_ = true;
        ui_.Terminate();
    }
}

void TfrMain::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    if (showStep_ != ShowStep::NotShown) return;
    showStep_ = ShowStep::WaitingForPaint;
    if (const QScreen* screen = this->screen()) {
        const QRect frame = frameGeometry();
        move(screen->availableGeometry().center() - QPoint(frame.width() / 2, frame.height() / 2));
    }
    QTimer::singleShot(kPaintWaitMs, this, [this] { StartShowStep(); });
}

void TfrMain::StartShowStep() {
    if (showStep_ != ShowStep::WaitingForPaint) return;
    showStep_ = ShowStep::Started;
    // Queued behind the paint that called us, so the window stands on the screen first.
    QTimer::singleShot(0, this, [this] {
        Guarded([this] { FormShow(this); });
        if (!historyWorker_.joinable()) formShowDone_ = true;
    });
}

void TfrMain::FormShow(QObject*) {
    // Messages of the start-up (the missing configuration) wait for the window to stand.
    ui_.ShowWaitingMessages();
    if (ui_.Terminated()) return;
    if (update_.UpdateUrlPart.empty()) return;
    update_.OnUpdateEvent = [this](const std::string& MsgText, std::int32_t FileNo, std::int32_t FileCount,
                                   bool Finish) { UpdateProgress(MsgText, FileNo, FileCount, Finish); };
    // The connectivity check and the history request wait on the network, so a worker makes
    // them while the window stays painted and Beenden answers at once. Download waits until
    // they are done: a run would share the update module's HTTP client with the request.
    acDownload->setEnabled(false);
    update_.IdHTTP1->IsCancelled = [this] { return historyCancel_.load() || ui_.Terminated(); };
    historyWorker_ = std::thread([this] {
        auto result = std::make_shared<HistoryResult>();
        try {
            result->online = tools_.CheckInternet();
            if (result->online) {
                std::ostringstream stream;
                result->loaded = update_.LoadHistory(stream);
                const std::string bytes = stream.str();
                result->bytes = QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
            }
        } catch (...) {
            result->error = std::current_exception();
        }
        QMetaObject::invokeMethod(
            this, [this, result] { Guarded([this, &result] { HistoryArrived(*result); }); }, Qt::QueuedConnection);
    });
}

void TfrMain::HistoryArrived(const HistoryResult& result) {
    historyWorker_.join();
    update_.IdHTTP1->IsCancelled = nullptr;  // a run installs its own
    formShowDone_ = true;
    acDownload->setEnabled(true);
    if (ui_.Terminated()) return;
    // The reader's error ends the show step with its box; no run starts by itself then.
    if (result.error) std::rethrow_exception(result.error);
    if (!result.online) {
        // No box, no run: the status bar says why nothing happens.
        dxStatusBar1Panel2->SetText(QString::fromUtf8(kOfflineText));
        return;
    }
    if (result.loaded) ShowHistory(result.bytes);
    if (!tools_.IsIdeRunning()) ui_.Post(handle_, platform::WM_START_UPDATE, 0, 0);
}

void TfrMain::ShowHistory(const QByteArray& bytes) {
    // Built apart and set once: a visible view would lay itself out again on every insertion.
    auto* doc = new QTextDocument(RichEdit1);
    doc->setDefaultFont(RichEdit1->font());
    LoadHistoryDocument(bytes, *doc);
    // The view deletes a document it made itself; one set here before is ours to delete.
    QPointer<QTextDocument> old = RichEdit1->document();
    RichEdit1->setDocument(doc);
    if (old && old->parent() == RichEdit1) delete old.data();
    RichEdit1->moveCursor(QTextCursor::Start);  // show the newest entries, at the top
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
    const bool handled = QMainWindow::event(e);
    if (e->type() == QEvent::Paint) StartShowStep();
    return handled;
}

void TfrMain::WMStartUpdate() {
    repaint();
    // An action runs only while enabled, so this does nothing during a run.
    if (acDownload->isEnabled()) acDownload->trigger();
}

void TfrMain::acDownloadExecute(QObject*) {
    acDownload->setEnabled(false);
    lastRunFailed_ = false;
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
    lastRunFailed_ = wParam != 0;
    if (wParam == 0) {
        dxStatusBar1Panel2->SetText(QStringLiteral("Update beendet."));
        cxProgressBar1->SetPosition(cxProgressBar1->Max());
    } else {
        dxStatusBar1Panel2->SetText(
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
        // The caption names the item the text names, so a bar drawn one ahead still reads right.
        cxProgressBar1->SetText(QStringLiteral("Datei %1/%2").arg(FileNo).arg(FileCount));
        cxProgressBar1->setToolTip(QString::fromUtf8(kFilesTip) + QStringLiteral(": Datei %1 von %2").arg(FileNo).arg(FileCount));
    }
    dxStatusBar1Panel2->SetText(QString::fromStdString(MsgText));
}

void TfrMain::setHTTPStatus(std::int64_t aCount) {
    ui_.Synchronize([this, aCount] {
        cxProgressBar2->SetPosition(static_cast<double>(aCount));
        ShowByteCount();
    });
}

void TfrMain::setHTTPStatusMax(std::int64_t aMax) {
    ui_.Synchronize([this, aMax] {
        cxProgressBar2->SetMax(static_cast<double>(aMax));
        ShowByteCount();
    });
}

void TfrMain::ShowByteCount() {
    // A finished transfer stands at 1 of 1: that is no size worth naming.
    const double max = cxProgressBar2->Max(), position = cxProgressBar2->Position();
    if (max > 1) {
        cxProgressBar2->SetText(QStringLiteral("Bytes %1 %").arg(static_cast<int>(position * 100 / max)));
        cxProgressBar2->setToolTip(QString::fromUtf8(kBytesTip) + QStringLiteral(": ") + Size(position) +
                                   QStringLiteral(" von ") + Size(max));
    } else {
        cxProgressBar2->SetText(QStringLiteral("Bytes"));
        cxProgressBar2->setToolTip(QString::fromUtf8(kBytesTip));
    }
}

void TfrMain::dxBarManager1Docking(QToolBar*, Qt::ToolBarArea, QWidget*, bool& CanDocking) { CanDocking = false; }

}  // namespace kestrun
