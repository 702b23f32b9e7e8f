// ordered_pool.cpp -- OrderedPool: numbered jobs on worker threads, outcomes taken in order.
#include "base/ordered_pool.h"

#include <algorithm>

namespace kestrun {

OrderedPool::OrderedPool(std::size_t count, std::size_t workers, std::size_t window,
                         std::function<void(std::size_t)> job)
    : OrderedPool(count, workers, window, std::move(job), nullptr, 0) {}

OrderedPool::OrderedPool(std::size_t count, std::size_t workers, std::size_t window,
                         std::function<void(std::size_t)> job, std::function<std::uint64_t(std::size_t)> weight,
                         std::uint64_t maxAheadWeight)
    : count_(count),
      window_(std::max<std::size_t>(window, 1)),
      job_(std::move(job)),
      weight_(std::move(weight)),
      maxAheadWeight_(maxAheadWeight),
      slots_(window_) {
    workers = std::min(workers, count);
    threads_.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) threads_.emplace_back([this] { Work(); });
}

OrderedPool::~OrderedPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    workReady_.notify_all();
    for (auto& t : threads_) t.join();
}

std::size_t OrderedPool::DefaultWorkers() {
    // Hashing and packing soon wait for the disk: beyond a few threads more cores gain little.
    constexpr std::size_t kMaxDefaultWorkers = 4;
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores, 1, kMaxDefaultWorkers);
}

bool OrderedPool::MayStart(std::size_t i) const {
    if (i >= count_ || i >= taken_ + window_) return false;
    if (!weight_ || i <= taken_) return true;
    std::uint64_t ahead = 0;
    for (std::size_t k = taken_ + 1; k <= i; ++k) {
        ahead += weight_(k);
        if (ahead > maxAheadWeight_) return false;
    }
    return true;
}

void OrderedPool::Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        workReady_.wait(lock, [this] { return stop_ || MayStart(next_); });
        if (stop_) return;
        const std::size_t i = next_++;
        lock.unlock();
        std::exception_ptr error;
        try {
            job_(i);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        Slot& slot = slots_[i % window_];
        slot.done = true;
        slot.error = error;
        jobDone_.notify_all();
    }
}

void OrderedPool::Wait(std::size_t i) {
    std::exception_ptr error;
    bool wake = false;
    if (threads_.empty()) {
        taken_ = i + 1;
        job_(i);
        return;
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        Slot& slot = slots_[i % window_];
        jobDone_.wait(lock, [&] { return slot.done; });
        error = slot.error;
        slot = Slot{};
        // The slot is free again: a worker may claim the job `window` places further on. The
        // workers are woken once half the window is free, not for every slot: short jobs would
        // otherwise cost two thread switches each. They are always woken once the consumer
        // has caught up with them.
        taken_ = i + 1;
        wake = next_ <= taken_ + window_ / 2;
    }
    if (wake) workReady_.notify_all();
    if (error) std::rethrow_exception(error);
}

bool OrderedPool::Ready(std::size_t i) {
    if (threads_.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (i < taken_ || i >= taken_ + window_ || i >= next_) return false;
    const Slot& slot = slots_[i % window_];
    return slot.done && !slot.error;
}

}  // namespace kestrun
