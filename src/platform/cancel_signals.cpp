// cancel_signals.cpp -- SIGINT, SIGTERM and SIGHUP received on a thread of their own (POSIX).
#include "platform/cancel_signals.h"

#include <pthread.h>
#include <signal.h>

#include <ctime>
#include <mutex>
#include <thread>

namespace kestrun::platform {

struct CancelSignals::Impl {
    sigset_t handled{};
    sigset_t previous{};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::function<void(int)> handler;
    std::thread waiter;
};

namespace {
// Wakes the waiter when it must stop. Ignored by default, so blocking it changes nothing for a
// process that receives it otherwise.
constexpr int kWake = SIGURG;
}  // namespace

CancelSignals::CancelSignals() : impl_(std::make_unique<Impl>()) {
    sigemptyset(&impl_->handled);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&impl_->handled, sig);
    sigset_t blocked = impl_->handled;
    sigaddset(&blocked, kWake);
    pthread_sigmask(SIG_BLOCK, &blocked, &impl_->previous);
    impl_->waiter = std::thread([this, blocked] {
        while (!impl_->stop) {
            const int sig = sigwaitinfo(&blocked, nullptr);
            if (sig <= 0 || sig == kWake) continue;
            ++count_;
            int none = 0;
            if (!received_.compare_exchange_strong(none, sig)) continue;  // the first one counts
            // Under the lock, so that once SetHandler has replaced a handler, the old one no
            // longer runs and what it refers to may go.
            std::lock_guard lock(impl_->mutex);
            if (impl_->handler) impl_->handler(sig);
        }
    });
}

CancelSignals::~CancelSignals() {
    impl_->stop = true;
    // A pending wake signal stays pending until the waiter asks for it, so none is lost.
    pthread_kill(impl_->waiter.native_handle(), kWake);
    impl_->waiter.join();
    // A signal that came after the waiter stopped is taken here, not delivered on unblocking.
    const timespec none{0, 0};
    for (int sig; (sig = sigtimedwait(&impl_->handled, nullptr, &none)) > 0;) {
        ++count_;
        int first = 0;
        received_.compare_exchange_strong(first, sig);
    }
    // A wake signal sent to this thread from outside is dropped with the rest of the set.
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, kWake);
    while (sigtimedwait(&wake, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &impl_->previous, nullptr);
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
        case SIGHUP: return "SIGHUP";
        default: return "Signal " + std::to_string(sig);
    }
}

int ExitStatusForSignal(int sig) { return 128 + sig; }

}  // namespace kestrun::platform
