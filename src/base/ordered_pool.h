// ordered_pool.h -- a few worker threads that run numbered jobs ahead of a consumer that takes
// their outcomes strictly in order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrun {

// Runs job(0) .. job(count - 1) on `workers` threads, never more than `window` jobs beyond the
// last one the consumer has taken, so memory stays bounded however long the list. Wait(i) is
// called for i = 0, 1, 2, ... in order; it returns when job i is done and raises again what the
// job raised. The destructor stops the workers after their current job and joins them.
// With no workers every job runs inside Wait, on the consumer's thread.
// With a weight, the jobs beyond the one the consumer takes next also weigh together at most
// `maxAheadWeight` (the next one always may run), so that what they leave on disk stays bounded.
class OrderedPool {
public:
    OrderedPool(std::size_t count, std::size_t workers, std::size_t window, std::function<void(std::size_t)> job);
    OrderedPool(std::size_t count, std::size_t workers, std::size_t window, std::function<void(std::size_t)> job,
                std::function<std::uint64_t(std::size_t)> weight, std::uint64_t maxAheadWeight);
    ~OrderedPool();
    OrderedPool(const OrderedPool&) = delete;
    OrderedPool& operator=(const OrderedPool&) = delete;

    void Wait(std::size_t i);
    // Whether Wait(i) would return at once without raising: job i (at most `window` beyond the
    // last one taken) has finished without an error.
    bool Ready(std::size_t i);

    // Two on this kind of machine: one thread per core, a few at most.
    static std::size_t DefaultWorkers();

private:
    struct Slot {
        bool done = false;
        std::exception_ptr error;
    };
    void Work();
    bool MayStart(std::size_t i) const;

    std::size_t count_;
    std::size_t window_;
    std::function<void(std::size_t)> job_;
    std::function<std::uint64_t(std::size_t)> weight_;
    std::uint64_t maxAheadWeight_ = 0;
    std::vector<Slot> slots_;  // ring of `window` slots, indexed by job % window
    std::size_t next_ = 0;     // first job nobody has claimed
    std::size_t taken_ = 0;    // jobs the consumer has taken
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable workReady_;
    std::condition_variable jobDone_;
    std::vector<std::thread> threads_;
};

}  // namespace kestrun
