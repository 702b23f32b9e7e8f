// window_fixture.h -- the main window built on real modules, message boxes answered like a user,
// and a private X server for what needs a display.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/qt/main_window.h"
#include "app/qt/qt_handover.h"
#include "test_support.h"
#include "tools/dm_tools.h"
#include "update/dm_update.h"

namespace kestrun::test {

// Presses OK on every message box that opens while it lives, and remembers what each said.
class BoxAnswerer {
public:
    struct Seen {
        QString name;  // "KestrunMessage" or "KestrunError"
        QString text;
        QWidget* parent = nullptr;
    };
    BoxAnswerer();
    std::vector<Seen> seen;

private:
    QTimer timer_;
};

// dmTools, dmUpdate (reading exeDir/"Kestrun.ini") and frMain on a Qt hand-over, torn down the
// way the program ends: the hand-over stops serving, the run is cancelled, then the objects go.
struct WindowWorld {
    explicit WindowWorld(const fs::path& exeDir, bool startProgram = false);
    ~WindowWorld();

    // Processes events until cond holds (false after timeoutMs).
    static bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 30000);

    std::unique_ptr<QtHandover> ui;
    std::unique_ptr<TdmTools> tools;
    std::unique_ptr<TdmUpdate> update;
    std::unique_ptr<TfrMain> win;
};

using Xvfb = TestXServer;

// A top-level window with the development environment's window class on `display`.
class FakeIdeWindow {
public:
    explicit FakeIdeWindow(const std::string& display);
    ~FakeIdeWindow();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrun::test
