// window_fixture.cpp -- the window fixture, the box answerer, Xvfb and the fake development window.
#include "window_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <stdexcept>

namespace kestrun::test {

BoxAnswerer::BoxAnswerer() {
    // Runs on each timer tick. Message boxes are top-level widgets, so the scan reaches them, and
    // what each box says and its parent are recorded before OK is pressed.
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible()) continue;
            seen.push_back({box->objectName(), box->text(), box->parentWidget()});
            box->button(QMessageBox::Ok)->click();
        }
    });
    // Ticks every 20 ms, but only while an event loop runs, such as a box's own exec or WaitFor.
    timer_.start(20);
}

// The order follows the dependencies: update needs tools and ui, and the window needs all three.
// fStartProgram is set before the window is built.
WindowWorld::WindowWorld(const fs::path& exeDir, bool startProgram) {
    ui = std::make_unique<QtHandover>();
    tools = std::make_unique<TdmTools>();
    update = std::make_unique<TdmUpdate>(*tools, *ui, exeDir.string());
    update->fStartProgram = startProgram;
    // A lock path of the test's own, so each window is a first instance.
    win = std::make_unique<TfrMain>(*tools, *update, *ui, (exeDir / "kestrun").string());
}

// The hand-over stops serving and the run is cancelled before anything is destroyed. The objects
// then go in reverse order of construction, so the window goes before the modules it refers to.
WindowWorld::~WindowWorld() {
    ui->Shutdown();
    update->CancelRun();
    win.reset();
    update.reset();
    tools.reset();
    ui.reset();
}

// Processes events while polling cond and returns its last value once timeoutMs has passed.
bool WindowWorld::WaitFor(const std::function<bool()>& cond, int timeoutMs) {
    return QTest::qWaitFor(cond, timeoutMs);
}

struct FakeIdeWindow::Impl {
    xcb_connection_t* c = nullptr;
    xcb_window_t window = 0;
};

// Opens its own X connection and creates a 200×100 window on the root of the display's default
// screen.
FakeIdeWindow::FakeIdeWindow(const std::string& display) : impl_(std::make_unique<Impl>()) {
    int screenNo = 0;
    impl_->c = xcb_connect(display.c_str(), &screenNo);
    if (xcb_connection_has_error(impl_->c)) throw std::runtime_error("cannot open display " + display);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(impl_->c)).data;
    impl_->window = xcb_generate_id(impl_->c);
    xcb_create_window(impl_->c, XCB_COPY_FROM_PARENT, impl_->window, screen->root, 0, 0, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    static const char kClass[] = "bds\0TAppBuilder";  // instance, then class, each NUL-terminated
    // The length is sizeof(kClass), so the NUL that ends the class string is written too.
    xcb_change_property(impl_->c, XCB_PROP_MODE_REPLACE, impl_->window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof(kClass), kClass);
    xcb_map_window(impl_->c, impl_->window);
    // Waiting for a reply means the server has handled the creation, property and map requests
    // sent before it. The reply is only freed.
    std::free(xcb_get_input_focus_reply(impl_->c, xcb_get_input_focus(impl_->c), nullptr));  // round trip: it exists now
}

FakeIdeWindow::~FakeIdeWindow() {
    // Closing the connection lets the X server destroy the window it created.
    if (impl_->c) xcb_disconnect(impl_->c);
}

}  // namespace kestrun::test
