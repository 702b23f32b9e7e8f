// unpack_ahead.h -- TUnpackAhead: packages unpacked and checked on worker threads ahead of an
// install loop that still announces, checks and installs them one by one in list order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/dm_tools.h"

namespace kestrun {

class TPackageFetcher;
class TPreparedFiles;
struct TFetchedBody;

// Packages unpacked at once: the one being installed and those behind it whose bodies are there.
inline constexpr std::size_t kUnpackWorkers = 2;

// What the install loop needs to know of request k to unpack it early.
struct TUnpackTarget {
    std::string target;  // the file the package is for
    ExpectedContent expected;
};

// Unpacking a package costs more than fetching it, so the fetched bodies behind the one being
// installed are unpacked and checked on workers meanwhile. Nothing of that shows before the loop
// reaches a package: its progress events, its failure and its hand-over to the prepared files all
// come in list order on the loop's thread, and what ran ahead of a failure or a cancel is dropped
// with its temporary files.
class TUnpackAhead {
public:
    // `describe(k)` tells request k's target, or nothing when k must not be unpacked before the
    // loop reaches it (nor anything behind it: a change of a path's type moves folders).
    TUnpackAhead(TdmTools& tools, TPackageFetcher& fetcher, std::size_t count,
                 std::function<std::optional<TUnpackTarget>(std::size_t)> describe,
                 std::size_t workers = kUnpackWorkers);
    // Stops the workers after what they unpack; what nobody installed goes.
    ~TUnpackAhead();
    TUnpackAhead(const TUnpackAhead&) = delete;
    TUnpackAhead& operator=(const TUnpackAhead&) = delete;

    // Request k (a package that `describe` named): waits for its body as TPackageFetcher::Take
    // does, for its check, and hands its file to `prepared`; raises what its transfer or its
    // check raised. Called for k in rising order; an index may be skipped.
    void Install(std::size_t k, TPreparedFiles& prepared);

private:
    struct Job;
    // `takenAhead`: the body came from TakeIfDone, so its progress events are still due.
    void Start(std::size_t k, TFetchedBody body, TUnpackTarget what, bool takenAhead);
    void RunAhead(std::size_t from);  // starts the next jobs whose bodies are there
    void Work();

    TdmTools& tools_;
    TPackageFetcher& fetcher_;
    std::size_t count_;
    std::function<std::optional<TUnpackTarget>(std::size_t)> describe_;
    std::size_t workers_;
    std::size_t blockedAt_;  // the first index `describe` refused; nothing from it on runs ahead

    std::deque<std::unique_ptr<Job>> jobs_;  // in list order, the loop's
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<Job*> queue_;  // not begun yet
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kestrun
