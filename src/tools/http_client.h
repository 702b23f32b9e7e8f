// http_client.h -- THttpClient: one libcurl easy handle with the updater's HTTP settings.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/byte_buffer.h"
#include "platform/error.h"
#include "tools/tls_settings.h"
#include "tools/transfer_caps.h"

namespace kestrun {

// A failure on the way to or from a server (its reply, the connection, TLS, a cap), as opposed to
// a failure of the local side; its text names the address and the cause in words. The update
// module adds which of its servers it was.
class TransferError : public Error {
public:
    explicit TransferError(const std::string& what, bool interrupted = false) : Error(what), interrupted_(interrupted) {}
    // The reply stopped part way (the connection dropped, stalled or crawled, or the transfer was
    // never answered): what came so far may be continued later.
    bool interrupted() const { return interrupted_; }

private:
    bool interrupted_;
};

// A range request whose answer does not continue the bytes held (416, or a 206 for other bytes):
// the caller asks again for the whole body.
class ResumeRefused : public TransferError {
public:
    using TransferError::TransferError;
};

struct HttpTransferSettings;

// A reply's validators, sent back as If-None-Match / If-Modified-Since to ask "changed since?".
struct THttpValidators {
    std::string etag;
    std::string lastModified;
    bool empty() const { return etag.empty() && lastModified.empty(); }
};

// The head of a success reply, as a request's onHead sees it before the first body byte.
struct THttpReplyHead {
    long status = 0;
    std::int64_t length = -1;  // Content-Length, -1 when none
    std::string contentRange;  // as sent, "" when none
    THttpValidators validators;
};

// Per-request choices beyond the fixed settings.
struct THttpRequestOptions {
    // Accept-Encoding with every coding libcurl decodes; the body and its cap are the decoded bytes.
    bool compressed = false;
    // Makes the request conditional: a 304 reply then ends it without an error.
    THttpValidators ifChanged;
    // Above 0: asks for the body from this byte on ("Range"), only while ifRange still matches
    // ("If-Range"); a 416 reply then throws ResumeRefused.
    std::int64_t rangeFrom = 0;
    std::string ifRange;
    // Called with the head of a success reply before its first body byte; returns the bytes the
    // body already holds (progress and the cap count them); what it throws ends the transfer.
    std::function<std::int64_t(const THttpReplyHead&)> onHead;
};

inline THttpRequestOptions Compressed() {
    THttpRequestOptions options;
    options.compressed = true;
    return options;
}

// What a request learnt besides the body.
struct THttpReplyInfo {
    bool notModified = false;  // 304 to a conditional request; the body is empty
    THttpValidators validators;
};

// HTTP/1.1, GET only, fixed Accept and User-Agent headers, cookies kept in memory for the life
// of the client, redirects not followed, no proxy. The connection stays open between requests
// to the same host and port until Disconnect.
class THttpClient {
public:
    THttpClient();
    ~THttpClient();
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    void SetTlsSettings(const TlsSettings& tls);

    // Work events of the body's reading phase: begin (announced size or 0), bytes so far, end.
    std::function<void(std::int64_t)> OnWorkBegin;
    std::function<void(std::int64_t)> OnWork;
    std::function<void()> OnWorkEnd;
    // Polled during a transfer; true aborts it with kestrun::Cancelled.
    std::function<bool()> IsCancelled;
    // After each request: its address and the answer (status line, or why there was none).
    std::function<void(const std::string& url, const std::string& answer)> OnAnswer;

    // GET; the body as bytes. Throws TransferError (or kestrun::Error for a local failure); a reply
    // outside 2xx is an error whose text is the reply's status line (e.g. "HTTP/1.1 404 Not
    // Found") followed by the address and the cause in words. Every request has a cap: a
    // body that announces or reaches more than maxBytes ends the transfer at once with an error
    // naming the address and the cap (caps in tools/transfer_caps.h).
    std::string Get(const std::string& url, std::int64_t maxBytes, const THttpRequestOptions& options = {},
                    THttpReplyInfo* reply = nullptr);
    // The same, the body in a buffer that can give its memory back (the manifest, parsed in it).
    TByteBuffer GetBuffer(const std::string& url, std::int64_t maxBytes, const THttpRequestOptions& options = {},
                          THttpReplyInfo* reply = nullptr);
    // GET, handing the body to `sink` block by block; what sink throws ends the transfer.
    void GetToSink(const std::string& url, const std::function<void(const char*, std::size_t)>& sink,
                   std::int64_t maxBytes, const THttpRequestOptions& options = {}, THttpReplyInfo* reply = nullptr);

    // The trust and time-outs of this client's requests, for transfers run elsewhere.
    HttpTransferSettings TransferSettings() const;

    bool Connected() const;
    // Closes the connection (the cookies stay); the next request opens a new one.
    void Disconnect() noexcept;

    // No connection within connectTimeoutSeconds, or no byte of the reply for
    // stallTimeoutSeconds, is an error of the request.
    long connectTimeoutSeconds = kConnectTimeoutSeconds;
    long stallTimeoutSeconds = kStallTimeoutSeconds;
    // The pace rule (transfer_caps.h); only tests shorten it.
    long slowWindowSeconds = kSlowWindowSeconds;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One logical transfer: the client's connection is closed when the guard goes, however the
// transfer ended.
class TDisconnectGuard {
public:
    explicit TDisconnectGuard(THttpClient& client) : client_(client) {}
    ~TDisconnectGuard() { client_.Disconnect(); }
    TDisconnectGuard(const TDisconnectGuard&) = delete;
    TDisconnectGuard& operator=(const TDisconnectGuard&) = delete;

private:
    THttpClient& client_;
};

}  // namespace kestrun
