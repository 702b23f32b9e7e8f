// prepared_files.cpp -- TPreparedFiles: flushes on workers, renames in order.
#include "tools/prepared_files.h"

#include "tools/zip_extract.h"

namespace kestrun {

struct TPreparedFiles::Waiting {
    std::unique_ptr<StagedFile> staged;
    std::string target;
    std::function<void()> beforeReplace;
    bool flushed = false;
    std::exception_ptr error;
};

TPreparedFiles::TPreparedFiles(std::function<void(const std::string&)> committed, std::size_t workers,
                               std::size_t maxWaiting)
    : committed_(std::move(committed)), maxWaiting_(std::max<std::size_t>(maxWaiting, 1)) {
    for (std::size_t k = 0; k < std::max<std::size_t>(workers, 1); ++k) threads_.emplace_back([this] { Work(); });
}

TPreparedFiles::~TPreparedFiles() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
    // What was not renamed is closed and removed by its StagedFile.
}

void TPreparedFiles::Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stop_ || !toFlush_.empty(); });
        if (stop_) return;
        Waiting* w = toFlush_.front();
        toFlush_.pop_front();
        lock.unlock();
        std::exception_ptr error;
        try {
            w->staged->Close(true);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        w->error = error;
        w->flushed = true;
        // One thread renames at a time, so the files take their places in order; the others
        // go on flushing.
        if (!committing_) CommitFront(lock);
    }
}

void TPreparedFiles::CommitFront(std::unique_lock<std::mutex>& lock) {
    committing_ = true;
    while (!stop_ && !failed_ && !waiting_.empty() && waiting_.front()->flushed) {
        std::unique_ptr<Waiting> w = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        std::exception_ptr error = w->error;
        if (!error) {
            try {
                // Only now may a file in use be moved aside: its successor is complete and on the disk.
                if (w->beforeReplace) w->beforeReplace();
                w->staged->CommitAs(w->target);
                if (committed_) committed_(w->target);
            } catch (...) {
                error = std::current_exception();
            }
        }
        lock.lock();
        // After a failure nothing more takes its place; what waits goes with the destructor.
        if (error) failed_ = error;
    }
    committing_ = false;
    settled_.notify_all();
}

void TPreparedFiles::Add(std::unique_ptr<StagedFile> staged, std::string target,
                         std::function<void()> beforeReplace) {
    std::unique_lock lock(mutex_);
    if (failed_) std::rethrow_exception(failed_);
    auto w = std::make_unique<Waiting>();
    w->staged = std::move(staged);
    w->target = std::move(target);
    w->beforeReplace = std::move(beforeReplace);
    toFlush_.push_back(w.get());
    waiting_.push_back(std::move(w));
    work_.notify_one();
    // Beyond the bound the caller waits, so open files and disk use stay bounded.
    settled_.wait(lock, [this] { return failed_ || waiting_.size() <= maxWaiting_; });
    if (failed_) std::rethrow_exception(failed_);
}

void TPreparedFiles::CommitAll() {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [this] { return failed_ || (waiting_.empty() && !committing_); });
    if (failed_) std::rethrow_exception(failed_);
}

}  // namespace kestrun
