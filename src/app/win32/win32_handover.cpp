// win32_handover.cpp -- Win32Handover: jobs and window messages posted to the user-interface
// thread, message boxes with the program's icon, the end of the message loop.
#include "app/win32/win32_handover.h"

#include <utility>

#include "app/win32/resources.h"
#include "app/win32/wide.h"
#include "app/window_logic.h"
#include "platform/handover_wait.h"

namespace kestrun {

namespace {

// Work for the user-interface thread: lParam is a std::function<void()>* that the receiver deletes.
constexpr UINT kJobMessage = WM_APP + 10;
constexpr UINT kQuitMessage = WM_APP + 11;

}  // namespace

Win32Handover::Win32Handover(HINSTANCE instance) : instance_(instance), uiThread_(std::this_thread::get_id()) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = JobProc;
    wc.hInstance = instance_;
    wc.lpszClassName = L"KestrunHandover";
    RegisterClassExW(&wc);
    jobWindow_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance_, this);
}

Win32Handover::~Win32Handover() {
    Shutdown();
    if (jobWindow_) DestroyWindow(jobWindow_);
}

LRESULT CALLBACK Win32Handover::JobProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Handover*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == kJobMessage) {
        std::unique_ptr<std::function<void()>> job(reinterpret_cast<std::function<void()>*>(lParam));
        (*job)();
        return 0;
    }
    if (msg == kQuitMessage && self) {
        self->QuitIfLooping();
        return 0;
    }
    if (msg == WM_DESTROY) {
        // Jobs never taken: HandOverAndWait's waiters were released by Shutdown already.
        MSG pending;
        while (PeekMessageW(&pending, hwnd, kJobMessage, kJobMessage, PM_REMOVE))
            delete reinterpret_cast<std::function<void()>*>(pending.lParam);
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

bool Win32Handover::IsUiThread() const { return std::this_thread::get_id() == uiThread_; }

void Win32Handover::Synchronize(const std::function<void()>& proc) {
    if (IsUiThread()) {
        proc();
        return;
    }
    platform::HandOverAndWait(
        mutex_, cv_, shutdown_,
        [this](std::function<void()> job) {
            auto* heap = new std::function<void()>(std::move(job));
            if (!PostMessageW(jobWindow_, kJobMessage, 0, reinterpret_cast<LPARAM>(heap))) delete heap;
        },
        proc);
}

void Win32Handover::Post(platform::WindowHandle window, unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) {
    std::lock_guard lock(mutex_);
    if (shutdown_) return;
    // A real window message: it waits in the queue with the window's other messages.
    PostMessageW(reinterpret_cast<HWND>(window), msg, wParam, lParam);
}

void Win32Handover::SetMainWindow(HWND window) {
    mainWindow_ = window;
    mainWindowShown_ = false;
}

void Win32Handover::ShowWaitingMessages() {
    mainWindowShown_ = true;
    for (const std::string& text : std::exchange(waiting_, {})) ShowMessage(text);
    // The request made with them takes effect now that they were read.
    if (Terminated()) QuitIfLooping();
}

void Win32Handover::Box(const std::string& text, bool error) {
    EchoMessage(text);
    const std::wstring body = Wide(text);
    MSGBOXPARAMSW params{};
    params.cbSize = sizeof params;
    params.hwndOwner = mainWindow_ && IsWindowVisible(mainWindow_) ? mainWindow_ : nullptr;
    params.hInstance = instance_;
    params.lpszText = body.c_str();
    params.lpszCaption = L"Kestrun";
    if (error) {
        params.dwStyle = MB_OK | MB_ICONERROR;
    } else {
        // The program's own icon, as every message of the updater carries it.
        params.dwStyle = MB_OK | MB_USERICON;
        params.lpszIcon = MAKEINTRESOURCEW(kProgramIcon);
    }
    MessageBoxIndirectW(&params);
}

void Win32Handover::ShowMessage(const std::string& text) {
    if (IsUiThread() && !mainWindowShown_ && !inLoop_) {
        // Start-up: the box is shown over the main window once that stands.
        waiting_.push_back(text);
        return;
    }
    Box(text, false);
}

void Win32Handover::ShowError(const std::string& text) { Box(text, true); }

void Win32Handover::Terminate() {
    terminated_ = true;
    if (IsUiThread()) {
        QuitIfLooping();
    } else {
        PostMessageW(jobWindow_, kQuitMessage, 0, 0);
    }
}

void Win32Handover::QuitIfLooping() {
    // Before the loop runs the flag alone is enough: Exec will not start it.
    if (inLoop_) PostQuitMessage(0);
}

bool Win32Handover::Terminated() const { return terminated_; }

int Win32Handover::Exec(const std::function<void()>& beforeLoop) {
    int rc = 0;
    // Waiting messages still need the window and the loop, even when the end was requested.
    if (!Terminated() || !waiting_.empty()) {
        inLoop_ = true;
        if (beforeLoop) beforeLoop();
        // A request made while beforeLoop ran (its own modal boxes) must still end the loop.
        if (!Terminated() || !waiting_.empty()) {
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            if (msg.message == WM_QUIT) rc = static_cast<int>(msg.wParam);
        }
        inLoop_ = false;
    }
    Shutdown();
    return rc;
}

void Win32Handover::Shutdown() {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
    cv_.notify_all();
}

}  // namespace kestrun
