// handover_wait.cpp -- HandOverAndWait: a job that reports back to the thread waiting for it.
#include "platform/handover_wait.h"

#include <exception>
#include <memory>

#include "platform/error.h"

namespace kestrun::platform {

namespace {
struct SyncState {
    bool started = false;
    bool finished = false;
    std::exception_ptr error;
};
}  // namespace

void HandOverAndWait(std::mutex& mutex, std::condition_variable& cv, const bool& stopped,
                     const std::function<void(std::function<void()> job)>& post,
                     const std::function<void()>& proc) {
    auto state = std::make_shared<SyncState>();
    std::unique_lock lock(mutex);
    if (stopped) throw Cancelled();
    post([&mutex, &cv, state, &proc] {
        {
            std::lock_guard g(mutex);
            if (state->finished) return;  // the caller gave up when the loop ended
            state->started = true;
        }
        std::exception_ptr error;
        try {
            proc();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard g(mutex);
        state->error = error;
        state->finished = true;
        cv.notify_all();
    });
    cv.wait(lock, [&] { return state->finished || (stopped && !state->started); });
    if (!state->finished) {
        state->finished = true;  // never run it later: proc lives on the caller's stack
        throw Cancelled();
    }
    if (state->error) std::rethrow_exception(state->error);
}

}  // namespace kestrun::platform
