// qt_handover.h -- QtHandover, the Qt side of the modules' way to the user-interface thread.
#pragma once

#include <QEvent>
#include <QObject>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui_handover.h"

class QWidget;

namespace kestrun {

// A window message posted through QtHandover::Post.
class WindowMessageEvent : public QEvent {
public:
    static QEvent::Type Type();
    WindowMessageEvent(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam)
        : QEvent(Type()), Msg(msg), WParam(wParam), LParam(lParam) {}
    const unsigned Msg;
    const std::uintptr_t WParam;
    const std::intptr_t LParam;
};

// Construct on the GUI thread once the QApplication exists. Synchronize queues work to the GUI
// thread and waits for it; once the loop has ended (Exec returned) it throws Cancelled instead.
class QtHandover : public QObject, public platform::UiHandover {
public:
    QtHandover();
    ~QtHandover() override;

    void Synchronize(const std::function<void()>& proc) override;
    void Post(platform::WindowHandle window, unsigned msg, std::uintptr_t wParam,
                     std::intptr_t lParam) override;
    void ShowMessage(const std::string& text) override;
    void Terminate() override;
    bool Terminated() const override;
    bool IsUiThread() const override;

    // The modal error box of an error that no handler caught.
    void ShowError(const std::string& text);

    // Message boxes are parented to the main window. A message given before it was first shown
    // waits for ShowWaitingMessages, which the window calls once it stands on the screen.
    void SetMainWindow(QWidget* window);
    void ShowWaitingMessages();

    // Windows that receive posted messages; the handle is what Post takes.
    platform::WindowHandle RegisterWindow(QObject* receiver);
    void UnregisterWindow(platform::WindowHandle handle);

    // Runs the application's loop, unless termination was requested already, and then stops
    // serving. beforeLoop runs just before the loop starts (to show the main window).
    int Exec(const std::function<void()>& beforeLoop = {});

    // Stops serving: pending and later Synchronize calls throw Cancelled, posts are dropped.
    void Shutdown();

private:
    void QuitIfLooping();
    QWidget* BoxParent() const;

    std::thread::id uiThread_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::map<platform::WindowHandle, QObject*> windows_;
    platform::WindowHandle nextHandle_ = 1;
    std::atomic<bool> terminated_{false};
    bool inLoop_ = false;  // GUI thread only
    bool shutdown_ = false;
    QWidget* mainWindow_ = nullptr;    // GUI thread only
    bool mainWindowShown_ = false;     // GUI thread only
    std::vector<std::string> waiting_; // GUI thread only
};

}  // namespace kestrun
