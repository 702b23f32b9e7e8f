// cancel_signals_windows.cpp -- the console's Ctrl+C and Ctrl+Break, and the closing of its window,
// the user's logoff and the system's shutdown, received through SetConsoleCtrlHandler. Windows
// has no signals for these: they are reported as the POSIX signals they stand for, Ctrl+C and
// Ctrl+Break as SIGINT (exit status 130), the others as SIGTERM (143).
#include <signal.h>

#include <mutex>

#include "platform/cancel_signals.h"
#include "platform/win32.h"

namespace kestrun::platform {

struct CancelSignals::Impl {
    std::mutex mutex;
    std::function<void(int)> handler;
};

namespace {

// The one living CancelSignals (the console has one handler list for the whole process), and how
// an event reaches it (set by the constructor, which may touch the private members).
std::mutex gInstanceMutex;
CancelSignals* gInstance = nullptr;
void (*gDeliver)(CancelSignals*, int) = nullptr;
// Set when the living object goes (the process is about to end normally); never closed.
HANDLE gFinished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);

// Called by the system on a thread of its own for each console event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    int sig = 0;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT: sig = SIGINT; break;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: sig = SIGTERM; break;
        default: return FALSE;
    }
    {
        std::lock_guard lock(gInstanceMutex);
        if (!gInstance || !gDeliver) return FALSE;  // the default: the process ends
        gDeliver(gInstance, sig);
    }
    // After a close, logoff or shutdown event returns, the system ends the process: give the
    // cancelled work the few seconds Windows allows to finish and clean up.
    if (sig == SIGTERM && gFinished) ::WaitForSingleObject(gFinished, 4500);
    return TRUE;
}

}  // namespace

CancelSignals::CancelSignals() : impl_(std::make_unique<Impl>()) {
    {
        std::lock_guard lock(gInstanceMutex);
        gInstance = this;
        gDeliver = [](CancelSignals* self, int sig) {
            ++self->count_;
            int none = 0;
            if (!self->received_.compare_exchange_strong(none, sig)) return;  // the first one counts
            // Under the lock, so that once SetHandler has replaced a handler, the old one no
            // longer runs and what it refers to may go.
            std::lock_guard g(self->impl_->mutex);
            if (self->impl_->handler) self->impl_->handler(sig);
        };
        if (gFinished) ::ResetEvent(gFinished);
    }
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

CancelSignals::~CancelSignals() {
    ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    {
        std::lock_guard lock(gInstanceMutex);
        if (gInstance == this) gInstance = nullptr;
    }
    if (gFinished) ::SetEvent(gFinished);
}

void CancelSignals::SetHandler(std::function<void(int)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
    if (const int sig = received_.load(); sig != 0 && impl_->handler) impl_->handler(sig);
}

std::string SignalName(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case 1: return "SIGHUP";
        default: return "Signal " + std::to_string(sig);
    }
}

int ExitStatusForSignal(int sig) { return 128 + sig; }

}  // namespace kestrun::platform
