// http_transfer.h -- HttpTransfer: one GET on a libcurl easy handle with the updater's settings and
// checks. THttpClient runs one at a time with curl_easy_perform; TPackageFetcher runs many side by
// side on a multi handle, so both enforce the same rules.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "tools/http_client.h"

namespace kestrun {

// What a transfer reports while it runs, and the question whether to stop.
struct HttpTransferListener {
    std::function<void(std::int64_t)> OnWorkBegin;  // announced size, or 0
    std::function<void(std::int64_t)> OnWork;       // body bytes so far
    std::function<void()> OnWorkEnd;
    std::function<bool()> IsCancelled;
    std::function<void(const std::string& url, const std::string& answer)> OnAnswer;
};

// The pace rule of transfers that share a link (transfer_caps.h): while any of them runs, they
// must together receive minBytesPerSecond on average over every window. Used by one thread.
class TransferPace {
public:
    using Clock = std::chrono::steady_clock;
    TransferPace(std::chrono::seconds window, std::int64_t minBytesPerSecond)
        : window_(window), minBytesPerSecond_(minBytesPerSecond) {}

    void Started(Clock::time_point now);
    void Ended();
    void Received(std::int64_t bytes) { total_ += bytes; }
    // True when the last full window (or more) brought fewer bytes than the rule asks.
    bool TooSlow(Clock::time_point now);

    std::chrono::seconds window() const { return window_; }
    std::int64_t minBytesPerSecond() const { return minBytesPerSecond_; }

private:
    struct Sample {
        Clock::time_point at;
        std::int64_t total;
    };
    std::chrono::seconds window_;
    std::int64_t minBytesPerSecond_;
    int active_ = 0;
    std::int64_t total_ = 0;
    std::deque<Sample> samples_;  // about one a second, the oldest at least a window old
};

// The settings every request of a handle carries besides its address.
struct HttpTransferSettings {
    std::string caFile;  // instead of the system's store when set
    long connectTimeoutSeconds = kConnectTimeoutSeconds;
    long stallTimeoutSeconds = kStallTimeoutSeconds;
    long slowWindowSeconds = kSlowWindowSeconds;  // the window of the paces made from these settings
    // HTTP/2 when TLS negotiates it (and waiting for a connection that may multiplex);
    // otherwise HTTP/1.1.
    bool allowHttp2 = false;
    // Shared by the transfers that count together; none: the rule is not applied.
    std::shared_ptr<TransferPace> pace;
};

// The fixed settings of a new easy handle: GET over http/https only, no proxy, no redirects,
// certificates and host names verified, TLS 1.2 or newer, cookies in memory (in `share`),
// the fixed User-Agent and the fixed headers `headers` (which must outlive the handle).
void ConfigureEasy(CURL* easy, CURLSH* share, curl_slist* headers);

// The fixed request headers; free with curl_slist_free_all.
curl_slist* FixedHeaders();

// One request on one easy handle: Start sets it up, libcurl runs it, Finish gives its outcome.
class HttpTransfer {
public:
    HttpTransfer() = default;
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    // Sets the request on `easy` (configured by ConfigureEasy with `fixedHeaders`). The listener
    // and the sink are used until Finish; the body is capped at maxBytes.
    void Start(CURL* easy, curl_slist* fixedHeaders, const std::string& url,
               std::function<void(const char*, std::size_t)> sink, std::int64_t maxBytes,
               const THttpRequestOptions& options, const HttpTransferSettings& settings,
               const HttpTransferListener* listener);
    // After libcurl ended the request with `rc`: reports the end of the work, then throws what
    // failed (kestrun::Error with its cause, kestrun::Cancelled), else fills `reply`.
    void Finish(CURLcode rc, THttpReplyInfo* reply);

    // The reply's Content-Length, -1 while unknown or when the body comes coded.
    std::int64_t announced() const { return announced_; }

private:
    static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* p);
    static std::size_t OnData(char* data, std::size_t size, std::size_t n, void* p);
    static int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    bool CancelAsked();
    template <typename F>
    bool Guard(F&& f);
    bool Success() const { return status_ >= 200 && status_ < 300; }
    void ReportWork(bool last);
    [[noreturn]] void TooLarge() const;
    [[noreturn]] void TooSlowLink() const;
    void BeginWork();

    CURL* easy_ = nullptr;
    curl_slist* fixedHeaders_ = nullptr;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> conditional_{nullptr, &curl_slist_free_all};
    const HttpTransferListener* listener_ = nullptr;
    std::function<void(const char*, std::size_t)> sink_;
    std::string url_;
    std::int64_t maxBytes_ = 0;
    long stallSeconds_ = kStallTimeoutSeconds;
    std::int64_t rangeFrom_ = 0;
    std::function<std::int64_t(const THttpReplyHead&)> onHead_;
    std::int64_t base_ = 0;  // body bytes held before this reply's (a continued body)
    std::string contentRange_;
    std::string location_;  // of a redirect, as sent
    std::int64_t announced_ = -1;
    std::string statusLine_;
    long status_ = 0;
    bool headersDone_ = false;
    bool workBegun_ = false;
    std::int64_t received_ = 0;
    std::int64_t reported_ = -1;
    std::chrono::steady_clock::time_point lastReport_;
    bool decoding_ = false;  // codings were offered, so libcurl decodes what comes coded
    bool encoded_ = false;   // the body comes coded and is decoded on the way
    THttpValidators validators_;
    std::exception_ptr error_;
    bool cancelled_ = false;
    bool askedIfChanged_ = false;  // the request carried validators
    std::shared_ptr<TransferPace> pace_;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace kestrun
