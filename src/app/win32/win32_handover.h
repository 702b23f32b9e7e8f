// win32_handover.h -- Win32Handover, the Win32 face's side of the modules' way to the
// user-interface thread: posted window messages, the synchronous hand-over, message boxes, quit.
#pragma once

#include "app/win32/windows_headers.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui_handover.h"

namespace kestrun {

// Construct on the user-interface thread. Synchronize posts the work to a message-only window of
// its own and waits; once the loop has ended (Exec returned) it throws Cancelled instead.
class Win32Handover : public platform::UiHandover {
public:
    explicit Win32Handover(HINSTANCE instance);
    ~Win32Handover() override;

    void Synchronize(const std::function<void()>& proc) override;
    void Post(platform::WindowHandle window, unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) override;
    void ShowMessage(const std::string& text) override;
    void Terminate() override;
    bool Terminated() const override;
    bool IsUiThread() const override;

    // The modal error box of an error that no handler caught.
    void ShowError(const std::string& text);

    // Message boxes belong to the main window. A message given before it was first shown waits
    // for ShowWaitingMessages, which the window calls once it stands on the screen.
    void SetMainWindow(HWND window);
    void ShowWaitingMessages();

    // Runs the message loop, unless termination was requested already, and then stops serving.
    // beforeLoop runs just before the loop starts (to show the main window).
    int Exec(const std::function<void()>& beforeLoop = {});
    void Shutdown();

private:
    static LRESULT CALLBACK JobProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    void QuitIfLooping();
    void Box(const std::string& text, bool error);

    HINSTANCE instance_;
    HWND jobWindow_ = nullptr;
    std::thread::id uiThread_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> terminated_{false};
    bool inLoop_ = false;               // UI thread only
    bool shutdown_ = false;
    HWND mainWindow_ = nullptr;         // UI thread only
    bool mainWindowShown_ = false;      // UI thread only
    std::vector<std::string> waiting_;  // UI thread only
};

}  // namespace kestrun
