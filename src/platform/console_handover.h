// console_handover.h -- the user-interface hand-over for console hosts and tests.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui_handover.h"

namespace kestrun::platform {

// The thread that constructs it is the user-interface thread. Work handed over from other
// threads queues up and runs when that thread calls ProcessUntil. Messages print to `messages`.
class ConsoleHandover : public UiHandover {
public:
    using MessageHandler = std::function<void(WindowHandle, unsigned msg, std::uintptr_t wParam, std::intptr_t lParam)>;

    explicit ConsoleHandover(std::ostream& messages);
    ~ConsoleHandover() override;

    void Synchronize(const std::function<void()>& proc) override;
    void Post(WindowHandle window, unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) override;
    void ShowMessage(const std::string& text) override;
    void Terminate() override;
    bool Terminated() const override;
    bool IsUiThread() const override;

    // Receives posted messages on the user-interface thread.
    void SetMessageHandler(MessageHandler handler);

    // Runs handed-over work and posted messages on the calling (user-interface) thread until
    // done() is true after a piece of work, or until Terminate was requested and the queue is empty.
    void ProcessUntil(const std::function<bool()>& done);

    // The loop has ended: pending and later Synchronize calls throw kestrun::Cancelled.
    void Shutdown();

    // Every text shown through ShowMessage, in order (for hosts and tests).
    std::vector<std::string> shownMessages() const;

private:
    std::ostream& messages_;
    std::thread::id uiThread_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    MessageHandler handler_;
    bool terminated_ = false;
    bool shutdown_ = false;
    std::vector<std::string> shown_;
};

}  // namespace kestrun::platform
