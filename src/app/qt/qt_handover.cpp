// qt_handover.cpp -- QtHandover: queued hand-over, posted window messages, message boxes, quit.
#include "app/qt/qt_handover.h"

#include <QApplication>
#include <QMessageBox>
#include <QWidget>

#include <utility>

#include "app/window_logic.h"
#include "platform/handover_wait.h"

namespace kestrun {

QEvent::Type WindowMessageEvent::Type() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

QtHandover::QtHandover() : uiThread_(std::this_thread::get_id()) {}

QtHandover::~QtHandover() { Shutdown(); }

bool QtHandover::IsUiThread() const { return std::this_thread::get_id() == uiThread_; }

void QtHandover::Synchronize(const std::function<void()>& proc) {
    if (IsUiThread()) {
        proc();
        return;
    }
    platform::HandOverAndWait(
        mutex_, cv_, shutdown_,
        [this](std::function<void()> job) { QMetaObject::invokeMethod(this, std::move(job), Qt::QueuedConnection); },
        proc);
}

void QtHandover::Post(platform::WindowHandle window, unsigned msg, std::uintptr_t wParam,
                             std::intptr_t lParam) {
    std::lock_guard lock(mutex_);
    if (shutdown_) return;
    auto it = windows_.find(window);
    if (it == windows_.end()) return;  // like a message to a window that is gone
    // Under the lock, so the receiver cannot be unregistered and deleted meanwhile.
    QCoreApplication::postEvent(it->second, new WindowMessageEvent(msg, wParam, lParam));
}

QWidget* QtHandover::BoxParent() const {
    QWidget* w = QApplication::activeWindow();
    if (w && w->isVisible()) return w;
    // Without a window manager nothing is active; the box still belongs to the main window.
    return mainWindow_ && mainWindow_->isVisible() ? mainWindow_ : nullptr;
}

void QtHandover::SetMainWindow(QWidget* window) {
    mainWindow_ = window;
    mainWindowShown_ = false;
}

void QtHandover::ShowWaitingMessages() {
    mainWindowShown_ = true;
    for (const std::string& text : std::exchange(waiting_, {})) ShowMessage(text);
    // The request made with them takes effect now that they were read.
    if (Terminated()) QuitIfLooping();
}

void QtHandover::ShowMessage(const std::string& text) {
    if (IsUiThread() && !mainWindowShown_ && !inLoop_) {
        // Start-up: the box is shown over the main window once that stands.
        waiting_.push_back(text);
        return;
    }
    EchoMessage(text);
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Kestrun"), QString::fromStdString(text), QMessageBox::Ok,
                    BoxParent());
    box.setObjectName(QStringLiteral("KestrunMessage"));
    box.exec();
}

void QtHandover::ShowError(const std::string& text) {
    EchoMessage(text);
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Kestrun"), QString::fromStdString(text), QMessageBox::Ok,
                    BoxParent());
    box.setObjectName(QStringLiteral("KestrunError"));
    box.exec();
}

void QtHandover::Terminate() {
    terminated_ = true;
    if (IsUiThread()) {
        QuitIfLooping();
    } else {
        QMetaObject::invokeMethod(this, [this] { QuitIfLooping(); }, Qt::QueuedConnection);
    }
}

void QtHandover::QuitIfLooping() {
    // Before the loop runs the flag alone is enough: Exec will not start it.
    if (inLoop_) QCoreApplication::exit(0);
}

bool QtHandover::Terminated() const { return terminated_; }

platform::WindowHandle QtHandover::RegisterWindow(QObject* receiver) {
    std::lock_guard lock(mutex_);
    const platform::WindowHandle handle = nextHandle_++;
    windows_[handle] = receiver;
    return handle;
}

void QtHandover::UnregisterWindow(platform::WindowHandle handle) {
    std::lock_guard lock(mutex_);
    windows_.erase(handle);
}

int QtHandover::Exec(const std::function<void()>& beforeLoop) {
    int rc = 0;
    // Waiting messages still need the window and the loop, even when the end was requested.
    if (!Terminated() || !waiting_.empty()) {
        inLoop_ = true;
        if (beforeLoop) beforeLoop();
        // A request made while beforeLoop ran (its own modal boxes) must still end the loop.
        if (!Terminated() || !waiting_.empty()) rc = QApplication::exec();
        inLoop_ = false;
    }
    Shutdown();
    return rc;
}

void QtHandover::Shutdown() {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
    cv_.notify_all();
}

}  // namespace kestrun
