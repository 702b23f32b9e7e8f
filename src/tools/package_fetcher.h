// package_fetcher.h -- TPackageFetcher: downloads that run ahead of an install loop, each body in a
// hidden temporary file of its target's folder, handed out strictly in list order; a package whose
// transfer was interrupted is continued by the next run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrun {

class TdmTools;
class StagedFile;
class TPartialBody;

// One body to fetch: the address (as the server must see it), the file it is for, the body's cap
// and how many bytes the file is expected to have (what a run-ahead may hold on disk).
struct PackageRequest {
    std::string url;
    std::string target;
    std::int64_t cap = 0;
    std::int64_t expectedBytes = 0;
    // Where the body waits, when not in the target's folder (which may not exist yet, e.g.
    // while a file still stands where that folder must go); it must exist.
    std::string folder{};
    // A plain file (not a package): offered every content coding, its cap counting decoded
    // bytes, and flushed to the disk when complete, since it takes its place as it came.
    bool plain = false;
    // False: asked for only when the consumer takes it, never ahead (the stored manifest must
    // be the server's at the end of the run), yet still over the connection the others used.
    bool ahead = true;
    // Of a package: the manifest's MD5 of its file. A kept partial body is continued only for
    // the same address and the same MD5.
    std::string md5 = {};
};

// What Take hands out: a plain file's staged copy, or a package's complete body.
struct TFetchedBody {
    TFetchedBody();
    ~TFetchedBody();
    TFetchedBody(TFetchedBody&&) noexcept;
    TFetchedBody& operator=(TFetchedBody&&) noexcept;

    std::unique_ptr<StagedFile> file;       // plain requests
    std::unique_ptr<TPartialBody> package;  // packages
    const std::string& path() const;
    std::int64_t offset() const;  // where the body begins in the file at path()
};

// HTTP/1.1 connections to one host: enough to hide each request's round trip behind the others'
// transfers (each connection carries one request per round trip), few enough for a server that
// a whole fleet of clients shares. Each is kept and reused until the run ends.
inline constexpr std::size_t kFetchConnections = 8;
// Packages fetched ahead of the one being installed, and about how many bytes they may hold:
// enough to keep the connections busy, bounded so that disk use follows the window, not the release.
inline constexpr std::size_t kFetchAhead = 32;
inline constexpr std::int64_t kFetchAheadBytes = std::int64_t{64} << 20;

// One thread drives the requests through a libcurl multi handle, started in list order, at most
// `maxAhead` files and about `maxAheadBytes` bytes beyond the one the consumer waits for, so disk
// use stays bounded. Over HTTPS they go as streams of one HTTP/2 connection when the server
// offers it; over HTTP/1.1 on at most `connections` connections to a host. The trust, time-outs
// and checks are those of the toolkit's IdHTTP1. Take(i) is called for i = 0, 1, ... in order
// (an index may be skipped): it waits for the body of request i, reporting its progress through
// the toolkit's work events on the caller's thread, and raises again what its transfer raised.
// After the first failure nothing further is started. The destructor stops the transfers and
// removes every body nobody took, and the folders made for them that stayed empty (a failed or
// cancelled run leaves the disk as it found it), except the partial bodies of packages whose
// transfer was interrupted (TPartialBody): the next run asks only for their rest.
class TPackageFetcher {
public:
    // `describe(i)` gives request i of `count`; it is asked only as the window reaches i, so
    // memory follows the window, not the number of files.
    TPackageFetcher(TdmTools& tools, std::size_t count, std::function<PackageRequest(std::size_t)> describe,
                    std::size_t connections = kFetchConnections, std::size_t maxAhead = kFetchAhead,
                    std::int64_t maxAheadBytes = kFetchAheadBytes);
    TPackageFetcher(TdmTools& tools, std::vector<PackageRequest> requests, std::size_t connections = kFetchConnections,
                    std::size_t maxAhead = kFetchAhead, std::int64_t maxAheadBytes = kFetchAheadBytes);
    ~TPackageFetcher();
    TPackageFetcher(const TPackageFetcher&) = delete;
    TPackageFetcher& operator=(const TPackageFetcher&) = delete;

    TFetchedBody Take(std::size_t i);
    // Request i's body when its transfer has succeeded, as Take would hand it out, without
    // waiting and without progress events; empty while it is under way or when it failed (Take
    // then waits or raises). Follows Take's order: i lies beyond every index taken before.
    std::optional<TFetchedBody> TakeIfDone(std::size_t i);
    // The address of request i, once it was taken and until the next Take.
    const std::string& Address(std::size_t i);

private:
    TPackageFetcher(TdmTools& tools, std::shared_ptr<const std::vector<PackageRequest>> all,
                    std::size_t connections, std::size_t maxAhead, std::int64_t maxAheadBytes);
    struct Item;
    struct Curl;
    Item& ItemAt(std::size_t i);  // under the lock; made from `describe_` when first needed
    void PassOver(std::size_t i);  // under the lock: the consumer has moved on to request i
    void Drive();
    bool MayStart(std::size_t i);
    bool StartTransfer(Item& item, bool resume = true);
    void Collect();  // ends what libcurl reports done
    void EndTransfer(Item& item, int result);
    bool Drop(Item& item);  // ends a transfer under way without an outcome; false when none runs
    void Finished(Item& item, TFetchedBody body, std::exception_ptr error);

    TdmTools& tools_;
    const std::size_t count_;
    std::function<PackageRequest(std::size_t)> describe_;
    std::map<std::size_t, std::unique_ptr<Item>> items_;  // the window: started or about to be
    std::vector<std::filesystem::path> madeFolders_;      // of requests already taken, deepest last
    std::vector<Item*> running_;                          // the driver's alone
    std::size_t maxAhead_;
    std::int64_t maxAheadBytes_;
    std::unique_ptr<Curl> curl_;  // the multi handle and what its transfers share

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t wanted_ = 0;  // the request the consumer waits for or takes next
    std::size_t next_ = 0;    // the first request not started
    bool failed_ = false;
    std::atomic<bool> stop_{false};
    std::thread driver_;
};

}  // namespace kestrun
