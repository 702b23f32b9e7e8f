// package_fetcher.cpp -- TPackageFetcher: a worker that downloads packages ahead of the install loop.
#include "tools/package_fetcher.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "platform/error.h"
#include "tools/dm_tools.h"
#include "tools/http_client.h"
#include "tools/zip_extract.h"

namespace kestrun {

namespace fs = std::filesystem;

namespace {
// How often a waiting consumer passes the transfer's progress on.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
}  // namespace

struct TPackageFetcher::Item {
    std::unique_ptr<StagedFile> body;
    std::exception_ptr error;
    std::vector<fs::path> madeFolders;  // deepest first
    std::int64_t announced = -1;        // -1 while there is no reply yet
    std::int64_t received = 0;
    bool done = false;
};

TPackageFetcher::TPackageFetcher(TdmTools& tools, std::vector<PackageRequest> requests, std::size_t connections,
                                 std::size_t maxAhead, std::int64_t maxAheadBytes)
    : tools_(tools), requests_(std::move(requests)), maxAhead_(maxAhead), maxAheadBytes_(maxAheadBytes) {
    for (std::size_t i = 0; i < requests_.size(); ++i) items_.push_back(std::make_unique<Item>());
    connections = std::clamp<std::size_t>(std::min(connections, requests_.size()), 1, 16);
    for (std::size_t c = 0; c < connections; ++c) {
        auto http = std::make_unique<THttpClient>();
        http->SetTlsSettings(tools.tlsSettings());
        http->connectTimeoutSeconds = tools.IdHTTP1->connectTimeoutSeconds;
        http->stallTimeoutSeconds = tools.IdHTTP1->stallTimeoutSeconds;
        http->IsCancelled = [this] {
            if (tools_.CancelRequested()) return true;
            std::lock_guard<std::mutex> lock(mutex_);
            return stop_;
        };
        http_.push_back(std::move(http));
    }
    for (auto& http : http_) workers_.emplace_back([this, h = http.get()] { Work(*h); });
}

TPackageFetcher::~TPackageFetcher() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    for (auto& w : workers_) w.join();
    // What ran ahead and was never taken goes again, with the folders made for it; a folder
    // that holds an installed file is not empty and stays.
    for (std::size_t i = items_.size(); i-- > 0;) {
        items_[i]->body.reset();
        UndoFolders(i);
    }
}

bool TPackageFetcher::MayStart(std::size_t i) const {
    if (i <= wanted_) return true;
    if (i - wanted_ > maxAhead_) return false;
    std::int64_t ahead = 0;
    for (std::size_t k = wanted_ + 1; k <= i; ++k) ahead += requests_[k].expectedBytes;
    return ahead <= maxAheadBytes_;
}

void TPackageFetcher::Work(THttpClient& http) {
    for (;;) {
        std::size_t i = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return stop_ || failed_ || next_ >= requests_.size() || MayStart(next_); });
            if (stop_ || failed_ || next_ >= requests_.size()) return;
            i = next_++;
        }
        const PackageRequest& r = requests_[i];
        Item& item = *items_[i];
        http.OnWorkBegin = [&](std::int64_t max) {
            std::lock_guard<std::mutex> lock(mutex_);
            item.announced = max;
            changed_.notify_all();
        };
        http.OnWork = [&](std::int64_t count) {
            std::lock_guard<std::mutex> lock(mutex_);
            item.received = count;
        };
        std::unique_ptr<StagedFile> body;
        std::exception_ptr error;
        try {
            const fs::path folder = fs::path(r.target).parent_path();
            {
                // Two workers may make the same folder; each records only what it found missing.
                std::lock_guard<std::mutex> lock(mutex_);
                for (fs::path p = folder; !p.empty() && !fs::exists(p); p = p.parent_path()) {
                    item.madeFolders.push_back(p);
                    if (p == p.parent_path()) break;
                }
                std::error_code ec;
                fs::create_directories(folder, ec);  // unchecked: a folder that is missing fails below
            }
            body = std::make_unique<StagedFile>(folder.string(), ".download", r.target);
            http.GetToSink(r.url, [&](const char* data, std::size_t n) { body->Write(data, n); }, r.cap);
            body->Close();
        } catch (...) {
            error = std::current_exception();
            body.reset();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        item.body = std::move(body);
        item.error = error;
        item.done = true;
        // A failure ends the run: nothing after it is needed.
        if (error) failed_ = true;
        changed_.notify_all();
    }
}

std::unique_ptr<StagedFile> TPackageFetcher::Take(std::size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Requests passed over are not installed: their bodies go now.
    for (std::size_t k = wanted_; k < i; ++k) items_[k]->body.reset();
    wanted_ = i;
    changed_.notify_all();

    // The progress of this request's transfer, on the caller's thread as the toolkit reports it.
    bool begun = false;
    std::int64_t shown = -1;
    auto report = [&](std::int64_t announced, std::int64_t received) {
        lock.unlock();
        try {
            if (!begun) tools_.IdHTTP1WorkBegin(announced > 0 ? announced : 0);
            begun = true;
            if (received != shown) tools_.IdHTTP1Work(received);
            shown = received;
        } catch (...) {
            lock.lock();
            throw;
        }
        lock.lock();
    };
    Item& item = *items_[i];
    while (!item.done) {
        if (item.announced >= 0) report(item.announced, item.received);
        changed_.wait_for(lock, kProgressInterval);
    }
    if (item.error) {
        std::exception_ptr error = item.error;
        lock.unlock();
        if (begun) tools_.IdHTTP1WorkEnd();
        std::rethrow_exception(error);
    }
    std::unique_ptr<StagedFile> body = std::move(item.body);
    lock.unlock();
    std::error_code ec;
    const auto size = static_cast<std::int64_t>(fs::file_size(body->path(), ec));
    if (!begun) tools_.IdHTTP1WorkBegin(size);
    if (!ec && size != shown) tools_.IdHTTP1Work(size);
    tools_.IdHTTP1WorkEnd();
    return body;
}

void TPackageFetcher::UndoFolders(std::size_t i) {
    std::error_code ec;
    for (const auto& p : items_[i]->madeFolders) fs::remove(p, ec);  // only empty ones go
}

}  // namespace kestrun
