// console_handover.cpp -- a queue that a console host's main thread drains as its user-interface loop.
#include "platform/console_handover.h"

#include "platform/handover_wait.h"

namespace kestrun::platform {

ConsoleHandover::ConsoleHandover(std::ostream& messages) : messages_(messages), uiThread_(std::this_thread::get_id()) {}

ConsoleHandover::~ConsoleHandover() { Shutdown(); }

bool ConsoleHandover::IsUiThread() const { return std::this_thread::get_id() == uiThread_; }

// When the caller already is the user-interface thread the work runs at once; queueing it would
// wait forever, because only this thread drains the queue in ProcessUntil.
void ConsoleHandover::Synchronize(const std::function<void()>& proc) {
    if (IsUiThread()) {
        proc();
        return;
    }
    // HandOverAndWait throws Cancelled if shutdown_ is already set, pushes the job while holding
    // mutex_, and then waits on cv_ until the job has finished or the loop shut down before the
    // job started.
    HandOverAndWait(mutex_, cv_, shutdown_,
                    [this](std::function<void()> job) {
                        queue_.push_back(std::move(job));
                        cv_.notify_all();
                    },
                    proc);
}

void ConsoleHandover::Post(WindowHandle window, unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) {
    std::lock_guard lock(mutex_);
    if (shutdown_) return;
    // The handler is read when the item runs, not when it was posted. It is copied under the lock
    // and called outside it, because mutex_ is not recursive.
    queue_.push_back([this, window, msg, wParam, lParam] {
        MessageHandler handler;
        {
            std::lock_guard g(mutex_);
            handler = handler_;
        }
        if (handler) handler(window, msg, wParam, lParam);
    });
    cv_.notify_all();
}

void ConsoleHandover::ShowMessage(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        shown_.push_back(text);
    }
    // The text is recorded under the lock but written to the stream outside it, so a slow stream
    // never holds up other threads.
    messages_ << text << std::endl;
}

void ConsoleHandover::Terminate() {
    std::lock_guard lock(mutex_);
    // The queue is kept, so ProcessUntil still runs every item already queued before it returns.
    terminated_ = true;
    cv_.notify_all();
}

bool ConsoleHandover::Terminated() const {
    std::lock_guard lock(mutex_);
    return terminated_;
}

void ConsoleHandover::SetMessageHandler(MessageHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void ConsoleHandover::ProcessUntil(const std::function<bool()>& done) {
    for (;;) {
        // done is checked before the first item too; an empty done means run until Terminate or
        // Shutdown.
        if (done && done()) return;
        std::function<void()> item;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return !queue_.empty() || terminated_ || shutdown_; });
            if (queue_.empty()) return;  // terminated or shut down, nothing left to run
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        // The item runs without the lock, so it may Post, ShowMessage or queue more work.
        item();
    }
}

void ConsoleHandover::Shutdown() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        shutdown_ = true;
        // The dropped jobs are destroyed when the block ends, outside the lock. A caller waiting
        // on a job that never started wakes through cv_ and throws Cancelled.
        dropped.swap(queue_);
        cv_.notify_all();
    }
}

std::vector<std::string> ConsoleHandover::shownMessages() const {
    std::lock_guard lock(mutex_);
    // This returns a copy taken under the lock, not a view of shown_.
    return shown_;
}

}  // namespace kestrun::platform
