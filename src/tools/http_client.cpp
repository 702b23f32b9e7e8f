// http_client.cpp -- THttpClient over one libcurl easy handle.
#include "tools/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <exception>

#include "platform/error.h"

namespace kestrun {

namespace {

constexpr const char* kAccept = "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
constexpr const char* kUserAgent = "Mozilla/3.0 (compatible; Indy Library)";
// "134217728 Bytes (128 MiB)": the exact figure, and a readable one where there is one.
std::string FormatBytes(std::int64_t n) {
    std::string out = std::to_string(n) + " Bytes";
    if (n >= (1 << 20) && n % (1 << 20) == 0) return out + " (" + std::to_string(n >> 20) + " MiB)";
    if (n >= (1 << 10) && n % (1 << 10) == 0) return out + " (" + std::to_string(n >> 10) + " KiB)";
    return out;
}

// Progress reports are spaced so that a listener that waits for the user-interface thread
// does not slow a fast transfer down; the first and the last count are always reported.
constexpr auto kWorkInterval = std::chrono::milliseconds(30);

// True when `line` is the header `name` (lower case; matched without regard to case); its value, trimmed, in `value`.
bool HeaderValue(const std::string& line, const char* name, std::string& value) {
    const std::size_t n = std::char_traits<char>::length(name);
    if (line.size() <= n || line[n] != ':') return false;
    for (std::size_t k = 0; k < n; ++k)
        if (std::tolower(static_cast<unsigned char>(line[k])) != name[k]) return false;
    std::size_t b = n + 1, e = line.size();
    while (b < e && (line[b] == ' ' || line[b] == '\t')) ++b;
    while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
    value = line.substr(b, e - b);
    return true;
}

// A validator goes back into a request header only when it cannot break the header.
bool SafeHeaderValue(const std::string& v) {
    for (unsigned char c : v)
        if (c < 32 || c == 127) return false;
    return !v.empty();
}

void GlobalInit() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) throw Error(std::string("libcurl: ") + curl_easy_strerror(rc));
}

}  // namespace

struct THttpClient::Impl {
    CURL* easy = nullptr;
    CURLSH* share = nullptr;  // holds the cookies, so that Disconnect can drop the handle
    curl_slist* headers = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::string caFile;

    // State of the running request.
    THttpClient* owner = nullptr;
    const std::function<void(const char*, std::size_t)>* sink = nullptr;
    const std::string* url = nullptr;
    std::int64_t maxBytes = 0;
    std::int64_t announced = -1;  // the reply's Content-Length, -1 when it gives none
    std::string statusLine;
    long status = 0;
    bool headersDone = false;
    bool workBegun = false;
    std::int64_t received = 0;
    std::int64_t reported = -1;
    std::chrono::steady_clock::time_point lastReport;
    bool decoding = false;  // codings were offered, so libcurl decodes what comes coded
    bool encoded = false;   // the body comes coded and is decoded on the way
    THttpValidators validators;
    std::exception_ptr error;
    bool cancelled = false;

    ~Impl() {
        if (easy) curl_easy_cleanup(easy);
        if (share) curl_share_cleanup(share);
        curl_slist_free_all(headers);
    }

    void NewHandle() {
        if (easy) curl_easy_cleanup(easy);  // closes its connection
        easy = curl_easy_init();
        if (!easy) throw Error("libcurl: kein Handle");
        curl_easy_setopt(easy, CURLOPT_SHARE, share);
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // cookies in memory only
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        // Environment proxy variables are ignored: the updater talks to its servers directly.
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        // One cached connection: a request to another host or port closes the previous one.
        curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::OnData);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    }

    bool Cancelled() {
        if (!cancelled && owner->IsCancelled && owner->IsCancelled()) cancelled = true;
        return cancelled;
    }

    // Runs a listener inside a libcurl callback: its exception is kept and thrown after the transfer.
    template <typename F>
    bool Guard(F&& f) {
        try {
            f();
            return true;
        } catch (...) {
            if (!error) error = std::current_exception();
            return false;
        }
    }

    bool Success() const { return status >= 200 && status < 300; }

    void ReportWork(bool last) {
        auto now = std::chrono::steady_clock::now();
        if (received == reported) return;
        if (!last && reported >= 0 && now - lastReport < kWorkInterval) return;
        reported = received;
        lastReport = now;
        if (owner->OnWork) owner->OnWork(received);
    }

    [[noreturn]] void TooLarge() const {
        throw Error("Die Antwort von " + *url + " ist größer als die Grenze von " + FormatBytes(maxBytes) +
                    "; die Übertragung wurde abgebrochen");
    }

    void BeginWork() {
        curl_off_t length = -1;
        // A coded body's length says nothing of the decoded bytes, which the cap counts.
        if (!encoded) curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        announced = length >= 0 ? static_cast<std::int64_t>(length) : -1;
        // Refused before the first byte of the body is read.
        if (announced > maxBytes) TooLarge();
        workBegun = true;
        if (owner->OnWorkBegin) owner->OnWorkBegin(length > 0 ? static_cast<std::int64_t>(length) : 0);
    }

    static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* p) {
        auto* self = static_cast<Impl*>(p);
        std::string line(data, size * n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.rfind("HTTP/", 0) == 0) {  // a new reply (after an interim one) starts over
            self->statusLine = line;
            self->headersDone = false;
            self->encoded = false;
            self->validators = {};
        } else if (std::string value; HeaderValue(line, "content-encoding", value)) {
            self->encoded = self->decoding && !value.empty() && value != "identity";
        } else if (HeaderValue(line, "etag", value)) {
            self->validators.etag = value;
        } else if (HeaderValue(line, "last-modified", value)) {
            self->validators.lastModified = value;
        } else if (line.empty()) {
            curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &self->status);
            if (self->status >= 200) {
                self->headersDone = true;
                if (self->Success() && !self->Guard([&] { self->BeginWork(); })) return 0;
            }
        }
        return size * n;
    }

    static std::size_t OnData(char* data, std::size_t size, std::size_t n, void* p) {
        auto* self = static_cast<Impl*>(p);
        std::size_t bytes = size * n;
        // An error reply's body is not wanted: stop at once, so a slow or endless error page
        // can neither hold the request nor hide its status line.
        if (!self->Success()) return 0;
        if (self->Cancelled()) return 0;
        bool ok = self->Guard([&] {
            if (self->received + static_cast<std::int64_t>(bytes) > self->maxBytes) self->TooLarge();
            (*self->sink)(data, bytes);
            self->received += static_cast<std::int64_t>(bytes);
            self->ReportWork(false);
        });
        return ok ? bytes : 0;
    }

    static int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<Impl*>(p);
        bool cancel = false;
        if (!self->Guard([&] { cancel = self->Cancelled(); })) return 1;
        return cancel ? 1 : 0;
    }
};

THttpClient::THttpClient() : impl_(std::make_unique<Impl>()) {
    GlobalInit();
    impl_->owner = this;
    impl_->share = curl_share_init();
    if (!impl_->share) throw Error("libcurl: kein Share-Handle");
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    impl_->headers = curl_slist_append(nullptr, kAccept);
    impl_->NewHandle();
}

THttpClient::~THttpClient() = default;

void THttpClient::SetTlsSettings(const TlsSettings& tls) {
    if (tls.caFile == impl_->caFile) return;
    impl_->caFile = tls.caFile;
    impl_->NewHandle();  // other trust: no connection made under the old one is reused
}

void THttpClient::GetToSink(const std::string& url, const std::function<void(const char*, std::size_t)>& sink,
                            std::int64_t maxBytes, const THttpRequestOptions& options, THttpReplyInfo* reply) {
    Impl& d = *impl_;
    d.sink = &sink;
    d.url = &url;
    d.maxBytes = maxBytes < 0 ? 0 : maxBytes;
    d.announced = -1;
    d.statusLine.clear();
    d.status = 0;
    d.headersDone = false;
    d.workBegun = false;
    d.received = 0;
    d.reported = -1;
    d.error = nullptr;
    d.cancelled = false;
    d.decoding = options.compressed;
    d.encoded = false;
    d.validators = {};
    d.errorBuffer[0] = '\0';
    if (reply) *reply = {};

    // The fixed headers, plus the validators of a conditional request.
    curl_slist* headers = d.headers;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> conditional(nullptr, &curl_slist_free_all);
    auto addHeader = [&](const std::string& name, const std::string& value) {
        if (!SafeHeaderValue(value)) return;
        if (!conditional) conditional.reset(curl_slist_append(nullptr, kAccept));
        curl_slist_append(conditional.get(), (name + ": " + value).c_str());
    };
    addHeader("If-None-Match", options.ifChanged.etag);
    addHeader("If-Modified-Since", options.ifChanged.lastModified);
    if (conditional) headers = conditional.get();

    CURL* easy = d.easy;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // "" offers every coding this libcurl decodes; without it nothing is offered or decoded.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, options.compressed ? "" : static_cast<const char*>(nullptr));
    if (!d.caFile.empty()) {
        // Instead of the system's store, not beside it: the built-in certificate folder goes too.
        curl_easy_setopt(easy, CURLOPT_CAINFO, d.caFile.c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stallTimeoutSeconds);
    CURLcode rc = curl_easy_perform(easy);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, d.headers);  // the list of this request goes with it

    if (rc == CURLE_OK && d.Success() && !d.workBegun) d.Guard([&] { d.BeginWork(); });  // an empty body
    if (d.workBegun) {
        d.Guard([&] { d.ReportWork(true); });
        d.Guard([&] {
            if (OnWorkEnd) OnWorkEnd();
        });
    }
    d.sink = nullptr;
    d.url = nullptr;

    if (d.error) std::rethrow_exception(d.error);
    if (d.cancelled) throw Cancelled();
    if (reply) reply->validators = d.validators;
    // Only an asked question may be answered "not modified".
    if (rc == CURLE_OK && d.headersDone && d.status == 304 && conditional) {
        if (reply) reply->notModified = true;
        return;
    }
    if ((d.headersDone || rc == CURLE_OK) && !d.Success())
        throw Error(d.statusLine.empty() ? "HTTP-Status " + std::to_string(d.status) : d.statusLine);
    if (rc != CURLE_OK) {
        std::string cause = d.errorBuffer[0] ? d.errorBuffer : curl_easy_strerror(rc);
        try {
            throw Error(cause + " (curl " + std::to_string(static_cast<int>(rc)) + ")");
        } catch (...) {
            std::throw_with_nested(Error("Die Adresse " + url + " kann nicht abgerufen werden"));
        }
    }
}

std::string THttpClient::Get(const std::string& url, std::int64_t maxBytes, const THttpRequestOptions& options,
                             THttpReplyInfo* reply) {
    std::string body;
    GetToSink(
        url,
        [&](const char* data, std::size_t n) {
            // An announced length is reserved at once: growing by doubling would hold up to
            // twice the body, and three times while it moves.
            if (body.empty() && impl_->announced > 0) body.reserve(static_cast<std::size_t>(impl_->announced));
            body.append(data, n);
        },
        maxBytes, options, reply);
    return body;
}

bool THttpClient::Connected() const {
    curl_socket_t sock = CURL_SOCKET_BAD;
    return curl_easy_getinfo(impl_->easy, CURLINFO_ACTIVESOCKET, &sock) == CURLE_OK && sock != CURL_SOCKET_BAD;
}

void THttpClient::Disconnect() { impl_->NewHandle(); }

}  // namespace kestrun
