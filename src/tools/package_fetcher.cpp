// package_fetcher.cpp -- TPackageFetcher: packages downloaded ahead of the install loop, side by side
// on one libcurl multi handle.
#include "tools/package_fetcher.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "platform/error.h"
#include "platform/file.h"
#include "tools/dm_tools.h"
#include "tools/http_client.h"
#include "tools/http_transfer.h"
#include "tools/partial_body.h"
#include "tools/transfer_caps.h"
#include "tools/zip_extract.h"

namespace kestrun {

namespace fs = std::filesystem;

namespace {
// How often a waiting consumer passes the transfer's progress on.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// More connections than a caller asks would only queue at the server.
constexpr std::size_t kMaxConnections = 16;
// The driver is woken when the consumer moves the window on; the poll's own end only bounds a
// wake-up that came between two polls.
constexpr int kPollTimeoutMs = 1000;
}  // namespace

TFetchedBody::TFetchedBody() = default;
TFetchedBody::~TFetchedBody() = default;
TFetchedBody::TFetchedBody(TFetchedBody&&) noexcept = default;
TFetchedBody& TFetchedBody::operator=(TFetchedBody&&) noexcept = default;

const std::string& TFetchedBody::path() const { return package ? package->path() : file->path(); }

std::int64_t TFetchedBody::offset() const { return package ? package->offset() : 0; }

struct TPackageFetcher::Item {
    PackageRequest request;
    TFetchedBody body;
    std::exception_ptr error;
    std::vector<fs::path> madeFolders;  // deepest first
    std::int64_t announced = -1;        // -1 while there is no reply yet
    std::int64_t received = 0;
    bool done = false;  // set last: after it the driver never touches the item again
    // While the transfer runs; the driver's alone.
    CURL* easy = nullptr;
    HttpTransfer transfer;
    HttpTransferListener listener;
    std::unique_ptr<StagedFile> writing;    // a plain file
    std::unique_ptr<TPartialBody> partial;  // a package
    bool askedAgain = false;  // the kept bytes were refused and everything was asked for
};

// The multi handle, and what the transfers on it share: cookies and TLS sessions (one thread
// uses them, so the share needs no locks), the fixed headers, trust and time-outs.
struct TPackageFetcher::Curl {
    CURLM* multi = nullptr;
    CURLSH* share = nullptr;
    curl_slist* headers = nullptr;
    HttpTransferSettings settings;

    Curl(const HttpTransferSettings& s, std::size_t connections) : settings(s) {
        multi = curl_multi_init();
        share = curl_share_init();
        headers = FixedHeaders();
        if (!multi || !share || !headers) {
            Release();
            throw Error("libcurl: kein Multi-Handle");
        }
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(connections));
        curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(connections));
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(connections));
        settings.allowHttp2 = true;
        // The transfers share the link: together they must keep the pace, so that many streams
        // of one slow connection are not each taken for a dripping server.
        settings.pace =
            std::make_shared<TransferPace>(std::chrono::seconds(settings.slowWindowSeconds), kSlowMinBytesPerSecond);
    }
    ~Curl() { Release(); }
    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;

    void Release() {
        if (multi) curl_multi_cleanup(multi);  // closes the connections
        if (share) curl_share_cleanup(share);
        curl_slist_free_all(headers);
        multi = nullptr;
        share = nullptr;
        headers = nullptr;
    }
};

TPackageFetcher::TPackageFetcher(TdmTools& tools, std::size_t count,
                                 std::function<PackageRequest(std::size_t)> describe, std::size_t connections,
                                 std::size_t maxAhead, std::int64_t maxAheadBytes)
    : tools_(tools), count_(count), describe_(std::move(describe)), maxAhead_(maxAhead), maxAheadBytes_(maxAheadBytes) {
    connections = std::clamp<std::size_t>(std::min(connections, count_), 1, kMaxConnections);
    curl_ = std::make_unique<Curl>(tools.IdHTTP1->TransferSettings(), connections);
    driver_ = std::thread([this] { Drive(); });
}

TPackageFetcher::TPackageFetcher(TdmTools& tools, std::vector<PackageRequest> requests, std::size_t connections,
                                 std::size_t maxAhead, std::int64_t maxAheadBytes)
    : TPackageFetcher(tools, std::make_shared<const std::vector<PackageRequest>>(std::move(requests)), connections,
                      maxAhead, maxAheadBytes) {}

TPackageFetcher::TPackageFetcher(TdmTools& tools, std::shared_ptr<const std::vector<PackageRequest>> all,
                                 std::size_t connections, std::size_t maxAhead, std::int64_t maxAheadBytes)
    : TPackageFetcher(
          tools, all->size(), [all](std::size_t i) { return (*all)[i]; }, connections, maxAhead, maxAheadBytes) {}

TPackageFetcher::~TPackageFetcher() {
    stop_ = true;
    curl_multi_wakeup(curl_->multi);
    changed_.notify_all();
    driver_.join();
    // What ran ahead and was never taken goes again, with the folders made for it; a folder
    // that holds an installed file is not empty and stays.
    std::error_code ec;
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        it->second->body = TFetchedBody();
        for (const auto& p : it->second->madeFolders) fs::remove(p, ec);  // only empty ones go
    }
    for (auto it = madeFolders_.rbegin(); it != madeFolders_.rend(); ++it) fs::remove(*it, ec);
}

TPackageFetcher::Item& TPackageFetcher::ItemAt(std::size_t i) {
    auto& slot = items_[i];
    if (!slot) {
        slot = std::make_unique<Item>();
        slot->request = describe_(i);
    }
    return *slot;
}

const std::string& TPackageFetcher::Address(std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ItemAt(i).request.url;
}

bool TPackageFetcher::MayStart(std::size_t i) {
    if (i <= wanted_) return true;
    if (!ItemAt(i).request.ahead || i - wanted_ > maxAhead_) return false;
    std::int64_t ahead = 0;
    for (std::size_t k = wanted_ + 1; k <= i; ++k) ahead += ItemAt(k).request.expectedBytes;
    return ahead <= maxAheadBytes_;
}

void TPackageFetcher::Drive() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stop_ && !failed_ && next_ < count_ && MayStart(next_)) {
                Item& item = ItemAt(next_++);
                lock.unlock();
                if (StartTransfer(item)) running_.push_back(&item);
                lock.lock();
            }
            // All done, or a failure and what was under way has ended: nothing more to drive.
            if (stop_ || (running_.empty() && (failed_ || next_ >= count_))) break;
        }
        int still = 0;
        CURLMcode mc = curl_multi_perform(curl_->multi, &still);
        if (mc == CURLM_OK) {
            Collect();
            // Until a socket is ready, a timer of libcurl is due, or the consumer moves the window on.
            mc = curl_multi_poll(curl_->multi, nullptr, 0, kPollTimeoutMs, nullptr);
        }
        if (mc != CURLM_OK) {
            // The multi handle itself failed: what is under way cannot end on its own.
            const auto cause = std::make_exception_ptr(Error(std::string("libcurl: ") + curl_multi_strerror(mc)));
            for (Item* item : running_)
                if (Drop(*item)) Finished(*item, TFetchedBody(), cause);
            running_.clear();
        }
    }
    // Stopped: transfers still under way end here, their bodies with the items.
    for (Item* item : running_) Drop(*item);
    running_.clear();
}

void TPackageFetcher::Collect() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(curl_->multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        Item* item = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &item);
        running_.erase(std::find(running_.begin(), running_.end(), item));
        EndTransfer(*item, static_cast<int>(m->data.result));
    }
}

bool TPackageFetcher::Drop(Item& item) {
    if (!item.easy) return false;
    curl_multi_remove_handle(curl_->multi, item.easy);
    curl_easy_cleanup(item.easy);
    item.easy = nullptr;
    item.writing.reset();
    // Stopped part way: what came may be continued by the next run.
    if (item.partial) item.partial->Keep();
    item.partial.reset();
    return true;
}

bool TPackageFetcher::StartTransfer(Item& item, bool resume) {
    const PackageRequest& r = item.request;
    item.listener.OnWorkBegin = [this, &item](std::int64_t max) {
        std::lock_guard<std::mutex> lock(mutex_);
        item.announced = max;
        changed_.notify_all();
    };
    item.listener.OnWork = [this, &item](std::int64_t count) {
        std::lock_guard<std::mutex> lock(mutex_);
        item.received = count;
    };
    item.listener.IsCancelled = [this] { return stop_ || tools_.CancelRequested(); };
    item.listener.OnAnswer = [this](const std::string& url, const std::string& answer) {
        if (tools_.OnHttpAnswer) tools_.OnHttpAnswer(url, answer);
    };
    try {
        const fs::path folder = r.folder.empty() ? platform::PathFromUtf8(r.target).parent_path()
                                                 : platform::PathFromUtf8(r.folder);
        for (fs::path p = folder; !p.empty() && !fs::exists(p); p = p.parent_path()) {
            item.madeFolders.push_back(p);
            if (p == p.parent_path()) break;
        }
        MakeFolder(folder);
        THttpRequestOptions options;
        std::function<void(const char*, std::size_t)> sink;
        if (r.plain) {
            options = Compressed();
            item.writing = std::make_unique<StagedFile>(platform::Utf8FromPath(folder), ".download", r.target);
            StagedFile* body = item.writing.get();
            sink = [body](const char* data, std::size_t n) { body->Write(data, n); };
        } else {
            // Packages come as they are (ZIPs already), and continue what an interrupted run kept.
            item.partial = std::make_unique<TPartialBody>(r.url, r.target, r.md5, r.cap, r.folder);
            TPartialBody* body = item.partial.get();
            if (!resume) body->Discard();
            options.rangeFrom = body->resumeFrom();
            options.ifRange = body->ifRange();
            options.onHead = [body](const THttpReplyHead& head) { return body->Begin(head); };
            sink = [body](const char* data, std::size_t n) { body->Write(data, n); };
        }
        item.easy = curl_easy_init();
        if (!item.easy) throw Error("libcurl: kein Handle");
        ConfigureEasy(item.easy, curl_->share, curl_->headers);
        curl_easy_setopt(item.easy, CURLOPT_PRIVATE, &item);
        item.transfer.Start(item.easy, curl_->headers, r.url, std::move(sink), r.cap, options, curl_->settings,
                            &item.listener);
        if (curl_multi_add_handle(curl_->multi, item.easy) != CURLM_OK) throw Error("libcurl: Übertragung nicht gestartet");
        return true;
    } catch (...) {
        if (item.easy) curl_easy_cleanup(item.easy);
        item.easy = nullptr;
        item.writing.reset();
        item.partial.reset();
        Finished(item, TFetchedBody(), std::current_exception());
        return false;
    }
}

void TPackageFetcher::EndTransfer(Item& item, int result) {
    curl_multi_remove_handle(curl_->multi, item.easy);
    std::exception_ptr error;
    try {
        item.transfer.Finish(static_cast<CURLcode>(result), nullptr);
        // A package is only read from, and what it unpacks is flushed; a plain file takes its
        // place as it came.
        if (item.writing) item.writing->Close(/*flush=*/true);
        if (item.partial) item.partial->Close();
    } catch (...) {
        error = std::current_exception();
    }
    curl_easy_cleanup(item.easy);
    item.easy = nullptr;
    if (error && item.partial) {
        bool refused = false, interrupted = false;
        try {
            std::rethrow_exception(error);
        } catch (const ResumeRefused&) {
            refused = true;
        } catch (const TransferError& e) {
            interrupted = e.interrupted();
        } catch (const Cancelled&) {
            interrupted = true;
        } catch (...) {
        }
        if (refused && !item.askedAgain) {
            // The server does not continue the kept bytes: they go, and everything is asked for.
            item.askedAgain = true;
            item.partial.reset();
            if (StartTransfer(item, false)) running_.push_back(&item);
            return;
        }
        // A reply that stopped short leaves its bytes for the next run; an error reply, a cap
        // or a local failure leaves nothing.
        if (interrupted) item.partial->Keep();
    }
    TFetchedBody body;
    body.file = std::move(item.writing);
    body.package = std::move(item.partial);
    Finished(item, std::move(body), error);
}

void TPackageFetcher::Finished(Item& item, TFetchedBody body, std::exception_ptr error) {
    if (error) body = TFetchedBody();  // a failed body leaves nothing (but a partial worth keeping)
    std::lock_guard<std::mutex> lock(mutex_);
    item.body = std::move(body);
    item.error = error;
    item.done = true;
    // A failure ends the run: nothing after it is needed.
    if (error) failed_ = true;
    changed_.notify_all();
}

std::optional<TFetchedBody> TPackageFetcher::TakeIfDone(std::size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (i >= count_) return std::nullopt;
    const auto it = items_.find(i);
    if (it == items_.end() || !it->second->done || it->second->error) return std::nullopt;
    PassOver(i);
    return std::move(it->second->body);
}

void TPackageFetcher::PassOver(std::size_t i) {
    // Requests before this one are done with: taken, or passed over and not installed. Their
    // bodies go now, and their items once the driver has finished with them.
    for (auto it = items_.begin(); it != items_.end() && it->first < i;) {
        Item& old = *it->second;
        old.body = TFetchedBody();
        if (!old.done) {
            ++it;
            continue;
        }
        madeFolders_.insert(madeFolders_.end(), old.madeFolders.rbegin(), old.madeFolders.rend());
        it = items_.erase(it);
    }
    wanted_ = i;
    changed_.notify_all();
    curl_multi_wakeup(curl_->multi);  // the window moved on
}

TFetchedBody TPackageFetcher::Take(std::size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    PassOver(i);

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
    Item& item = ItemAt(i);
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
    TFetchedBody body = std::move(item.body);
    lock.unlock();
    std::error_code ec;
    const auto size =
        static_cast<std::int64_t>(fs::file_size(platform::PathFromUtf8(body.path()), ec)) - body.offset();
    if (!begun) tools_.IdHTTP1WorkBegin(size);
    if (!ec && size != shown) tools_.IdHTTP1Work(size);
    tools_.IdHTTP1WorkEnd();
    return body;
}

}  // namespace kestrun
