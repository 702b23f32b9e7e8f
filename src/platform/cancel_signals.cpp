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

CancelSignals::CancelSignals() : impl_(std::make_unique<Impl>()) {
    sigemptyset(&impl_->handled);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&impl_->handled, sig);
    pthread_sigmask(SIG_BLOCK, &impl_->handled, &impl_->previous);
    impl_->waiter = std::thread([this] {
        // Woken now and then to see whether it should stop: a signal cannot be waited for
        // together with a condition variable.
        const timespec tick{0, 100 * 1000 * 1000};
        while (!impl_->stop) {
            const int sig = sigtimedwait(&impl_->handled, nullptr, &tick);
            if (sig <= 0) continue;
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
    impl_->waiter.join();
    // A signal that came after the waiter stopped is taken here, not delivered on unblocking.
    const timespec none{0, 0};
    for (int sig; (sig = sigtimedwait(&impl_->handled, nullptr, &none)) > 0;) {
        ++count_;
        int first = 0;
        received_.compare_exchange_strong(first, sig);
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
