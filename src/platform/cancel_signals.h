// cancel_signals.h -- the console's interrupt, termination and hang-up signals, turned into a
// request to cancel instead of an abrupt end.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace kestrun::platform {

// While it lives, SIGINT, SIGTERM and SIGHUP no longer end the process: the first one is recorded
// and handed to the handler on a thread of its own, where any work may be done (a signal handler
// could only set a flag). Construct it before the process starts other threads, so that each of
// them inherits the blocked signals; the destructor restores the earlier signal mask.
class CancelSignals {
public:
    CancelSignals();
    ~CancelSignals();
    CancelSignals(const CancelSignals&) = delete;
    CancelSignals& operator=(const CancelSignals&) = delete;

    // Called with the signal's number; at once when one was received before the handler was set.
    // Once SetHandler returns, an earlier handler has finished and is never called again (clear
    // the handler before what it refers to goes).
    void SetHandler(std::function<void(int)> handler);
    // The first signal received, or 0.
    int Received() const { return received_; }
    // How many were received so far: a later one may stop what the first one started.
    int Count() const { return count_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<int> received_{0};
    std::atomic<int> count_{0};
};

// "SIGINT", "SIGTERM", "SIGHUP", else "Signal <n>".
std::string SignalName(int sig);

// The exit status a shell reports for a process ended by `sig`: 128 + its number.
int ExitStatusForSignal(int sig);

}  // namespace kestrun::platform
