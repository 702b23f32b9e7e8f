// http_client.cpp -- THttpClient over one libcurl easy handle.
#include "tools/http_client.h"

#include <curl/curl.h>

#include "platform/error.h"
#include "tools/http_transfer.h"

namespace kestrun {

namespace {

void GlobalInit() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) throw Error(std::string("libcurl: ") + curl_easy_strerror(rc));
}

}  // namespace

struct THttpClient::Impl {
    CURL* easy = nullptr;
    CURLSH* share = nullptr;  // holds the cookies, so that Disconnect can drop the handle
    curl_slist* headers = nullptr;
    std::string caFile;
    HttpTransfer transfer;
    HttpTransferListener listener;

    ~Impl() {
        if (easy) curl_easy_cleanup(easy);
        if (share) curl_share_cleanup(share);
        curl_slist_free_all(headers);
    }

    // Closes the connection; the next request makes a fresh handle.
    void DropHandle() noexcept {
        if (easy) curl_easy_cleanup(easy);
        easy = nullptr;
    }

    CURL* Handle() {
        if (!easy) NewHandle();
        return easy;
    }

    void NewHandle() {
        DropHandle();
        easy = curl_easy_init();
        if (!easy) throw Error("libcurl: kein Handle");
        ConfigureEasy(easy, share, headers);
        // One cached connection: a request to another host or port closes the previous one.
        curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
    }
};

THttpClient::THttpClient() : impl_(std::make_unique<Impl>()) {
    GlobalInit();
    impl_->share = curl_share_init();
    if (!impl_->share) throw Error("libcurl: kein Share-Handle");
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    impl_->headers = FixedHeaders();
    impl_->NewHandle();
    // The listener forwards to this client's public events, whatever they hold at the time.
    impl_->listener.OnWorkBegin = [this](std::int64_t max) {
        if (OnWorkBegin) OnWorkBegin(max);
    };
    impl_->listener.OnWork = [this](std::int64_t count) {
        if (OnWork) OnWork(count);
    };
    impl_->listener.OnWorkEnd = [this] {
        if (OnWorkEnd) OnWorkEnd();
    };
    impl_->listener.IsCancelled = [this] { return IsCancelled && IsCancelled(); };
    impl_->listener.OnAnswer = [this](const std::string& url, const std::string& answer) {
        if (OnAnswer) OnAnswer(url, answer);
    };
}

THttpClient::~THttpClient() = default;

void THttpClient::SetTlsSettings(const TlsSettings& tls) {
    if (tls.caFile == impl_->caFile) return;
    impl_->caFile = tls.caFile;
    impl_->DropHandle();  // other trust: no connection made under the old one is reused
}

HttpTransferSettings THttpClient::TransferSettings() const {
    HttpTransferSettings settings;
    settings.caFile = impl_->caFile;
    settings.connectTimeoutSeconds = connectTimeoutSeconds;
    settings.stallTimeoutSeconds = stallTimeoutSeconds;
    settings.slowWindowSeconds = slowWindowSeconds;
    return settings;
}

void THttpClient::GetToSink(const std::string& url, const std::function<void(const char*, std::size_t)>& sink,
                            std::int64_t maxBytes, const THttpRequestOptions& options, THttpReplyInfo* reply) {
    Impl& d = *impl_;
    CURL* easy = d.Handle();
    HttpTransferSettings settings = TransferSettings();
    settings.pace = std::make_shared<TransferPace>(std::chrono::seconds(slowWindowSeconds), kSlowMinBytesPerSecond);
    d.transfer.Start(easy, d.headers, url, sink, maxBytes, options, settings, &d.listener);
    CURLcode rc = curl_easy_perform(easy);
    d.transfer.Finish(rc, reply);
}

std::string THttpClient::Get(const std::string& url, std::int64_t maxBytes, const THttpRequestOptions& options,
                             THttpReplyInfo* reply) {
    std::string body;
    GetToSink(
        url,
        [&](const char* data, std::size_t n) {
            // An announced length is reserved at once: growing by doubling would hold up to
            // twice the body, and three times while it moves.
            if (body.empty() && impl_->transfer.announced() > 0)
                body.reserve(static_cast<std::size_t>(impl_->transfer.announced()));
            body.append(data, n);
        },
        maxBytes, options, reply);
    return body;
}

TByteBuffer THttpClient::GetBuffer(const std::string& url, std::int64_t maxBytes, const THttpRequestOptions& options,
                                   THttpReplyInfo* reply) {
    TByteBuffer body;
    GetToSink(
        url,
        [&](const char* data, std::size_t n) {
            if (body.empty() && impl_->transfer.announced() > 0)
                body.Reserve(static_cast<std::size_t>(impl_->transfer.announced()));
            body.Append(data, n);
        },
        maxBytes, options, reply);
    return body;
}

bool THttpClient::Connected() const {
    curl_socket_t sock = CURL_SOCKET_BAD;
    return impl_->easy && curl_easy_getinfo(impl_->easy, CURLINFO_ACTIVESOCKET, &sock) == CURLE_OK && sock != CURL_SOCKET_BAD;
}

void THttpClient::Disconnect() noexcept { impl_->DropHandle(); }

}  // namespace kestrun
