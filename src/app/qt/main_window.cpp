// main_window.cpp -- TfrMain of the Qt face: its design in Qt and how it draws the logic's state.
#include "app/qt/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPointer>
#include <QScreen>
#include <QStatusBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QToolBar>

#include "app/qt/icons.h"
#include "app/qt/progress_bar.h"
#include "app/qt/qt_handover.h"
#include "app/qt/rtf_reader.h"
#include "app/qt/status_text.h"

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
    : ui_(ui), exePath_(std::move(exePath)), logic_(tools, update, ui, *this) {
    setWindowTitle(QString::fromUtf8(window_text::kCaption));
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

    logic_.SetHandle(ui_.RegisterWindow(this));
    ui_.SetMainWindow(this);
    FormCreate(this);
}

TfrMain::~TfrMain() {
    ui_.SetMainWindow(nullptr);
    ui_.UnregisterWindow(logic_.Handle());
}

void TfrMain::BuildToolbar() {
    acBeenden = new QAction(QIcon(DrawHouseIcon()), QString::fromUtf8(window_text::kBeenden), this);
    acBeenden->setObjectName(QStringLiteral("acBeenden"));
    connect(acBeenden, &QAction::triggered, this, [this] { logic_.Guarded([this] { logic_.acBeendenExecute(); }); });

    acDownload = new QAction(QIcon(DrawGlobeDownloadIcon()), QString::fromUtf8(window_text::kDownload), this);
    acDownload->setObjectName(QStringLiteral("acDownload"));
    connect(acDownload, &QAction::triggered, this, [this] { logic_.Guarded([this] { logic_.TriggerDownload(); }); });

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
    dxStatusBar1Panel2 = new TStatusText(dxStatusBar1);
    dxStatusBar1Panel2->setObjectName(QStringLiteral("dxStatusBar1Panel2"));

    dxStatusBar1->addWidget(dxStatusBar1Container0);
    dxStatusBar1->addWidget(dxStatusBar1Container3);
    dxStatusBar1->addWidget(dxStatusBar1Panel2, 1);
    setStatusBar(dxStatusBar1);
}

QString TfrMain::StatusText() const { return dxStatusBar1Panel2->Text(); }

void TfrMain::FormCreate(QObject*) { logic_.FormCreate(exePath_); }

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
    QTimer::singleShot(0, this, [this] { logic_.Guarded([this] { FormShow(this); }); });
}

void TfrMain::FormShow(QObject*) {
    // Messages of the start-up (the missing configuration) wait for the window to stand.
    ui_.ShowWaitingMessages();
    logic_.FormShow();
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
        logic_.Dispatch(m->Msg, m->WParam);
        return true;
    }
    const bool handled = QMainWindow::event(e);
    if (e->type() == QEvent::Paint) StartShowStep();
    return handled;
}

void TfrMain::closeEvent(QCloseEvent* e) {
    logic_.WindowClosing();
    e->accept();
}

void TfrMain::dxBarManager1Docking(QToolBar*, Qt::ToolBarArea, QWidget*, bool& CanDocking) { CanDocking = false; }

// ---- what the logic asks of the face ----

TBarValues& TfrMain::BarValues(Bar bar) { return (bar == FileBar ? cxProgressBar1 : cxProgressBar2)->Values(); }

void TfrMain::BarChanged(Bar bar) { (bar == FileBar ? cxProgressBar1 : cxProgressBar2)->Refresh(); }

void TfrMain::SetStatusText(const std::string& text) { dxStatusBar1Panel2->SetText(QString::fromStdString(text)); }

void TfrMain::SetDownloadEnabled(bool enabled) { acDownload->setEnabled(enabled); }

bool TfrMain::DownloadEnabled() const { return acDownload->isEnabled(); }

void TfrMain::ShowHistoryDocument(const std::string& rtf) {
    ShowHistory(QByteArray(rtf.data(), static_cast<qsizetype>(rtf.size())));
}

void TfrMain::RepaintNow() { repaint(); }

void TfrMain::CloseWindow() { close(); }

void TfrMain::Queue(std::function<void()> job) {
    // With the window as context: a job still queued when the window goes is dropped.
    QMetaObject::invokeMethod(this, std::move(job), Qt::QueuedConnection);
}

void TfrMain::ShowError(const std::string& text) { ui_.ShowError(text); }

}  // namespace kestrun
