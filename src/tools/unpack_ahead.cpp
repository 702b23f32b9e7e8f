// unpack_ahead.cpp -- TUnpackAhead: unpacking on workers, announced and installed in order.
#include "tools/unpack_ahead.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "platform/file.h"
#include "tools/package_fetcher.h"
#include "tools/partial_body.h"
#include "tools/prepared_files.h"
#include "tools/zip_extract.h"

namespace kestrun {

namespace fs = std::filesystem;

struct TUnpackAhead::Job {
    std::size_t k = 0;
    TFetchedBody body;
    std::string url;
    TUnpackTarget what;
    bool takenAhead = false;  // its progress events are still due
    std::int64_t bytes = 0;
    TStagedPackage result;
    std::exception_ptr error;
    bool done = false;
};

TUnpackAhead::TUnpackAhead(TdmTools& tools, TPackageFetcher& fetcher, std::size_t count,
                           std::function<std::optional<TUnpackTarget>(std::size_t)> describe, std::size_t workers)
    : tools_(tools),
      fetcher_(fetcher),
      count_(count),
      describe_(std::move(describe)),
      workers_(std::max<std::size_t>(workers, 1)),
      blockedAt_(count) {
    for (std::size_t t = 0; t < workers_; ++t) threads_.emplace_back([this] { Work(); });
}

TUnpackAhead::~TUnpackAhead() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
    // What was unpacked ahead and never installed goes with its jobs: staged files and bodies.
}

void TUnpackAhead::Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        Job* job = queue_.front();
        queue_.pop_front();
        lock.unlock();
        std::exception_ptr error;
        TStagedPackage result;
        try {
            // A stop (the loop failed or ended) ends an unpacking that nobody will install.
            result = tools_.UnpackPackage(job->body.path(), job->body.offset(), job->url, job->what.target,
                                          job->what.expected, [this] {
                                              std::lock_guard stopLock(mutex_);
                                              return stop_;
                                          });
            if (job->body.package) job->body.package->Remove();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        job->result = std::move(result);
        job->error = error;
        job->done = true;
        done_.notify_all();
    }
}

void TUnpackAhead::Start(std::size_t k, TFetchedBody body, TUnpackTarget what, bool takenAhead) {
    auto job = std::make_unique<Job>();
    job->k = k;
    if (takenAhead) {
        std::error_code ec;
        const auto size = static_cast<std::int64_t>(fs::file_size(platform::PathFromUtf8(body.path()), ec));
        job->takenAhead = true;
        job->bytes = ec ? 0 : size - body.offset();
    }
    job->url = fetcher_.Address(k);
    job->body = std::move(body);
    job->what = std::move(what);
    std::lock_guard lock(mutex_);
    queue_.push_back(job.get());
    jobs_.push_back(std::move(job));
    work_.notify_one();
}

void TUnpackAhead::RunAhead(std::size_t from) {
    // One job beyond the workers waits queued, so that a worker that finishes goes on at once.
    for (std::size_t j = jobs_.empty() ? from : std::max(from, jobs_.back()->k + 1);
         j < count_ && j < blockedAt_ && jobs_.size() <= workers_; ++j) {
        std::optional<TUnpackTarget> what = describe_(j);
        if (!what) {
            blockedAt_ = j;
            return;
        }
        std::optional<TFetchedBody> body = fetcher_.TakeIfDone(j);
        if (!body) return;
        Start(j, std::move(*body), std::move(*what), true);
    }
}

void TUnpackAhead::Install(std::size_t k, TPreparedFiles& prepared) {
    if (k > blockedAt_) blockedAt_ = count_;  // the loop went past what had to wait for it
    // Jobs of requests the loop passed over are dropped.
    while (!jobs_.empty() && jobs_.front()->k < k) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return jobs_.front()->done; });
        lock.unlock();
        jobs_.pop_front();
    }
    if (jobs_.empty() || jobs_.front()->k != k) {
        std::optional<TUnpackTarget> what = describe_(k);
        if (!what) throw std::logic_error("TUnpackAhead::Install: request " + std::to_string(k) + " is no package");
        TFetchedBody body = fetcher_.Take(k);
        Start(k, std::move(body), std::move(*what), false);
    } else if (jobs_.front()->takenAhead) {
        // The events Take would have sent for a body already complete.
        tools_.IdHTTP1WorkBegin(jobs_.front()->bytes);
        tools_.IdHTTP1Work(jobs_.front()->bytes);
        tools_.IdHTTP1WorkEnd();
    }
    RunAhead(k + 1);

    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return jobs_.front()->done; });
    std::unique_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    if (job->error) std::rethrow_exception(job->error);
    prepared.Add(std::move(job->result.staged), std::move(job->result.target), std::move(job->result.beforeReplace));
}

}  // namespace kestrun
