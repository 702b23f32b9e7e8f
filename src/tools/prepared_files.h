// prepared_files.h -- TPreparedFiles: unpacked and checked files whose bytes are flushed to the
// disk on worker threads while the install goes on, each renamed over its target by the workers,
// in the order it came, as soon as its bytes are there.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrun {

class StagedFile;

// Flushes waiting at once: the file system commits concurrent flushes together, so a few
// workers share most commits.
inline constexpr std::size_t kFlushWorkers = 4;
// Files that may wait for their rename, each holding an open temporary file.
inline constexpr std::size_t kMaxPreparedFiles = 64;

class TPreparedFiles {
public:
    // `committed(target)` is called after each rename, on the worker that renamed it, never on
    // two threads at once.
    explicit TPreparedFiles(std::function<void(const std::string& target)> committed,
                            std::size_t workers = kFlushWorkers, std::size_t maxWaiting = kMaxPreparedFiles);
    // Stops the workers; the files not renamed yet go with their temporary files.
    ~TPreparedFiles();
    TPreparedFiles(const TPreparedFiles&) = delete;
    TPreparedFiles& operator=(const TPreparedFiles&) = delete;

    // `staged` is complete and checked, still open and not flushed. Its flush starts at once;
    // it is renamed over `target` (after `beforeReplace`) once it is flushed and every file
    // added before it has taken its place. Waits while more than `maxWaiting` files wait;
    // raises the first failure of a file added earlier (after it nothing more is renamed).
    void Add(std::unique_ptr<StagedFile> staged, std::string target, std::function<void()> beforeReplace);
    // Waits until every file added has taken its place; raises the first failure.
    void CommitAll();

private:
    struct Waiting;
    void Work();
    // Renames the front while it is flushed; called with `lock` held.
    void CommitFront(std::unique_lock<std::mutex>& lock);

    std::function<void(const std::string&)> committed_;
    std::size_t maxWaiting_;
    std::deque<std::unique_ptr<Waiting>> waiting_;  // in order of Add; the front is renamed next
    std::deque<Waiting*> toFlush_;
    std::exception_ptr failed_;
    bool stop_ = false;
    bool committing_ = false;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable settled_;
    std::vector<std::thread> threads_;
};

}  // namespace kestrun
