// main.cpp -- the `kestrun` program: brings up dmTools, dmUpdate and frMain in that order and
// runs the message loop.
#include <QAction>
#include <QApplication>

#include <clocale>

#include "app/qt/icons.h"
#include "app/qt/main_window.h"
#include "app/qt/qt_handover.h"
#include "base/utility.h"
#include "platform/cancel_signals.h"
#include "tools/dm_tools.h"
#include "update/dm_update.h"

int main(int argc, char** argv) {
    using namespace kestrun;
    // Before Qt starts any thread, so that all of them leave these signals to it.
    platform::CancelSignals cancelSignals;
    QApplication app(argc, argv);  // also takes the user's locale (dates), like the console hosts
    std::setlocale(LC_NUMERIC, "C");  // numbers in files and addresses stay locale-free
    QApplication::setApplicationName(QStringLiteral("Kestrun"));
    // Every window of the program, message boxes included, carries its own icon.
    QApplication::setWindowIcon(QIcon(DrawGlobeDownloadIcon()));
    // Only closing the main window (or another end request) ends the program, never the
    // closing of the last message box.
    QApplication::setQuitOnLastWindowClosed(false);

    QtHandover ui;
    TdmTools tools;
    dmTools = &tools;
    TdmUpdate update(tools, ui, GetExeDir());  // reads "Kestrun.ini"; without a location it asks to end
    dmUpdate = &update;
    int rc = 0;
    {
        TfrMain window(tools, update, ui);  // FormCreate: the single-instance test
        frMain = &window;
        // A signal ends the program as Beenden does: the run stops at its next safe point.
        cancelSignals.SetHandler([&window](int) {
            QMetaObject::invokeMethod(&window, [&window] { window.acBeenden->trigger(); }, Qt::QueuedConnection);
        });
        ui.Exec([&window] { window.show(); });
        cancelSignals.SetHandler(nullptr);
        // The loop has ended and the hand-over serves no more: a run still going stops at its
        // next safe point, and the window outlives it.
        update.CancelRun();
        rc = cancelSignals.Received() != 0 ? platform::ExitStatusForSignal(cancelSignals.Received()) : window.ExitStatus();
        frMain = nullptr;
    }
    dmUpdate = nullptr;
    dmTools = nullptr;
    return rc;
}
