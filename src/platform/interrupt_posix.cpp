// interrupt_posix.cpp -- InterruptWatch on POSIX: SIGINT and SIGTERM counted by a signal handler.
#include "platform/interrupt.h"

#include <signal.h>

#include <atomic>

namespace kestrun::platform {

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free atomics");
std::atomic<int> g_requests{0};
std::atomic<int> g_firstSignal{0};
struct sigaction g_oldInt, g_oldTerm;

void OnSignal(int sig) {
    int none = 0;
    g_firstSignal.compare_exchange_strong(none, sig);
    g_requests.fetch_add(1);
}

}  // namespace

InterruptWatch::InterruptWatch() {
    g_requests = 0;
    g_firstSignal = 0;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a blocking wait returns early and the next safe point sees the request.
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, &g_oldInt);
    sigaction(SIGTERM, &sa, &g_oldTerm);
}

InterruptWatch::~InterruptWatch() {
    sigaction(SIGINT, &g_oldInt, nullptr);
    sigaction(SIGTERM, &g_oldTerm, nullptr);
}

int InterruptWatch::Requests() { return g_requests.load(); }

int InterruptWatch::ExitStatus() {
    const int sig = g_firstSignal.load();
    return sig == 0 ? 0 : 128 + sig;
}

}  // namespace kestrun::platform
