// handover_wait.h -- the waiting half of a synchronous hand-over, shared by the console and the window.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace kestrun::platform {

// Queues `proc` for the user-interface thread through `post` (called with `mutex` held) and waits
// until it has run there; an exception it threw is thrown again here. When `stopped` is true, or
// turns true (under `mutex`, with `cv` notified) before the queued job started, this throws
// kestrun::Cancelled instead, and the job, should it run later, leaves `proc` alone.
void HandOverAndWait(std::mutex& mutex, std::condition_variable& cv, const bool& stopped,
                     const std::function<void(std::function<void()> job)>& post,
                     const std::function<void()>& proc);

}  // namespace kestrun::platform
