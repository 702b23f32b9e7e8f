// ui_handover.h -- the one way the modules reach the user-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kestrun::platform {

using WindowHandle = std::uintptr_t;

// The first message number of our own: Windows' first user message. The Windows headers name
// that value with a macro, so the constant has a name of its own.
constexpr unsigned kFirstOwnMessage = 1024;
constexpr unsigned WM_START_UPDATE = kFirstOwnMessage;         // starts a run
constexpr unsigned WM_UPDATE_FINISHED = kFirstOwnMessage + 1;  // wParam: the run's error count

// Implemented once by the Qt window and once by the console hosts (and the tests).
class UiHandover {
public:
    virtual ~UiHandover() = default;

    // Runs proc on the user-interface thread and waits until it has run; an exception that
    // proc throws is thrown again here. On the user-interface thread itself proc runs at once.
    // Once the user-interface loop has ended this throws kestrun::Cancelled instead of waiting.
    virtual void Synchronize(const std::function<void()>& proc) = 0;

    // Posts a message to the window; it is handled later, in turn, on the user-interface thread.
    virtual void Post(WindowHandle window, unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) = 0;

    // A modal message with one OK button. Call on the user-interface thread (see ShowMessageSync).
    virtual void ShowMessage(const std::string& text) = 0;

    // Asks the application to end; the loop ends when it next runs.
    virtual void Terminate() = 0;
    virtual bool Terminated() const = 0;

    // True on the user-interface thread.
    virtual bool IsUiThread() const = 0;

    // ShowMessage on the user-interface thread, waiting until the user has closed it.
    void ShowMessageSync(const std::string& text) {
        Synchronize([this, &text] { ShowMessage(text); });
    }
};

}  // namespace kestrun::platform
