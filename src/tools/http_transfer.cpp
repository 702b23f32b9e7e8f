// http_transfer.cpp -- HttpTransfer: the settings, checks and callbacks of one GET on an easy handle.
#include "tools/http_transfer.h"

#include <cctype>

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

}  // namespace

void TransferPace::Started(Clock::time_point now) {
    // A new stretch of work: time when nothing ran does not count against the link.
    if (active_++ == 0) {
        samples_.clear();
        samples_.push_back({now, total_});
    }
}

void TransferPace::Ended() {
    if (active_ > 0) --active_;
}

bool TransferPace::TooSlow(Clock::time_point now) {
    if (active_ == 0 || samples_.empty()) return false;
    if (now - samples_.back().at >= std::chrono::seconds(1)) samples_.push_back({now, total_});
    while (samples_.size() >= 2 && now - samples_[1].at >= window_) samples_.pop_front();
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - samples_.front().at);
    if (span < window_) return false;
    return (total_ - samples_.front().total) * 1000 < minBytesPerSecond_ * span.count();
}

curl_slist* FixedHeaders() { return curl_slist_append(nullptr, kAccept); }

void ConfigureEasy(CURL* easy, CURLSH* share, curl_slist* headers) {
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // cookies in memory only
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Environment proxy variables are ignored: the updater talks to its servers directly.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

void HttpTransfer::Start(CURL* easy, curl_slist* fixedHeaders, const std::string& url,
                         std::function<void(const char*, std::size_t)> sink, std::int64_t maxBytes,
                         const THttpRequestOptions& options, const HttpTransferSettings& settings,
                         const HttpTransferListener* listener) {
    easy_ = easy;
    fixedHeaders_ = fixedHeaders;
    listener_ = listener;
    sink_ = std::move(sink);
    url_ = url;
    maxBytes_ = maxBytes < 0 ? 0 : maxBytes;
    announced_ = -1;
    statusLine_.clear();
    status_ = 0;
    headersDone_ = false;
    workBegun_ = false;
    received_ = 0;
    reported_ = -1;
    error_ = nullptr;
    cancelled_ = false;
    decoding_ = options.compressed;
    encoded_ = false;
    validators_ = {};
    errorBuffer_[0] = '\0';
    if (pace_) pace_->Ended();
    pace_ = settings.pace;
    if (pace_) pace_->Started(TransferPace::Clock::now());

    // The fixed headers, plus the validators of a conditional request.
    conditional_.reset();
    auto addHeader = [&](const std::string& name, const std::string& value) {
        if (!SafeHeaderValue(value)) return;
        if (!conditional_) conditional_.reset(curl_slist_append(nullptr, kAccept));
        curl_slist_append(conditional_.get(), (name + ": " + value).c_str());
    };
    addHeader("If-None-Match", options.ifChanged.etag);
    addHeader("If-Modified-Since", options.ifChanged.lastModified);
    askedIfChanged_ = static_cast<bool>(conditional_);

    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, conditional_ ? conditional_.get() : fixedHeaders);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     static_cast<long>(settings.allowHttp2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
    // Waits for a connection that may carry the request as a stream of its own instead of
    // opening another one; while it waits no time-out runs for it.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, settings.allowHttp2 ? 1L : 0L);
    // "" offers every coding this libcurl decodes; without it nothing is offered or decoded.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, options.compressed ? "" : static_cast<const char*>(nullptr));
    if (!settings.caFile.empty()) {
        // Instead of the system's store, not beside it: the built-in certificate folder goes too.
        curl_easy_setopt(easy, CURLOPT_CAINFO, settings.caFile.c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, settings.connectTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, settings.stallTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpTransfer::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpTransfer::OnData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &HttpTransfer::OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
}

bool HttpTransfer::CancelAsked() {
    if (!cancelled_ && listener_->IsCancelled && listener_->IsCancelled()) cancelled_ = true;
    return cancelled_;
}

// Runs a listener inside a libcurl callback: its exception is kept and thrown after the transfer.
template <typename F>
bool HttpTransfer::Guard(F&& f) {
    try {
        f();
        return true;
    } catch (...) {
        if (!error_) error_ = std::current_exception();
        return false;
    }
}

void HttpTransfer::ReportWork(bool last) {
    auto now = std::chrono::steady_clock::now();
    if (received_ == reported_) return;
    if (!last && reported_ >= 0 && now - lastReport_ < kWorkInterval) return;
    reported_ = received_;
    lastReport_ = now;
    if (listener_->OnWork) listener_->OnWork(received_);
}

void HttpTransfer::TooLarge() const {
    throw Error("Die Antwort von " + url_ + " ist größer als die Grenze von " + FormatBytes(maxBytes_) +
                "; die Übertragung wurde abgebrochen");
}

void HttpTransfer::TooSlowLink() const {
    ThrowWithCause("Die Adresse " + url_ + " kann nicht abgerufen werden",
                   "die Übertragung ist zu langsam: weniger als " + std::to_string(pace_->minBytesPerSecond()) +
                       " Bytes pro Sekunde im Mittel über " + std::to_string(pace_->window().count()) + " Sekunden");
}

void HttpTransfer::BeginWork() {
    curl_off_t length = -1;
    // A coded body's length says nothing of the decoded bytes, which the cap counts.
    if (!encoded_) curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    announced_ = length >= 0 ? static_cast<std::int64_t>(length) : -1;
    // Refused before the first byte of the body is read.
    if (announced_ > maxBytes_) TooLarge();
    workBegun_ = true;
    if (listener_->OnWorkBegin) listener_->OnWorkBegin(length > 0 ? static_cast<std::int64_t>(length) : 0);
}

std::size_t HttpTransfer::OnHeader(char* data, std::size_t size, std::size_t n, void* p) {
    auto* self = static_cast<HttpTransfer*>(p);
    std::string line(data, size * n);
    // HTTP/2 has no reason phrase; its status line ends with the code (libcurl adds a blank).
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {  // a new reply (after an interim one) starts over
        self->statusLine_ = line;
        self->headersDone_ = false;
        self->encoded_ = false;
        self->validators_ = {};
    } else if (std::string value; HeaderValue(line, "content-encoding", value)) {
        self->encoded_ = self->decoding_ && !value.empty() && value != "identity";
    } else if (HeaderValue(line, "etag", value)) {
        self->validators_.etag = value;
    } else if (HeaderValue(line, "last-modified", value)) {
        self->validators_.lastModified = value;
    } else if (line.empty()) {
        curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &self->status_);
        if (self->status_ >= 200) {
            self->headersDone_ = true;
            if (self->Success() && !self->Guard([&] { self->BeginWork(); })) return 0;
        }
    }
    return size * n;
}

std::size_t HttpTransfer::OnData(char* data, std::size_t size, std::size_t n, void* p) {
    auto* self = static_cast<HttpTransfer*>(p);
    std::size_t bytes = size * n;
    // An error reply's body is not wanted: stop at once, so a slow or endless error page
    // can neither hold the request nor hide its status line.
    if (!self->Success()) return 0;
    if (self->CancelAsked()) return 0;
    bool ok = self->Guard([&] {
        if (self->received_ + static_cast<std::int64_t>(bytes) > self->maxBytes_) self->TooLarge();
        self->sink_(data, bytes);
        self->received_ += static_cast<std::int64_t>(bytes);
        if (self->pace_) self->pace_->Received(static_cast<std::int64_t>(bytes));
        self->ReportWork(false);
    });
    return ok ? bytes : 0;
}

int HttpTransfer::OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<HttpTransfer*>(p);
    bool cancel = false;
    if (!self->Guard([&] {
            cancel = self->CancelAsked();
            if (!cancel && self->pace_ && self->pace_->TooSlow(TransferPace::Clock::now())) self->TooSlowLink();
        }))
        return 1;
    return cancel ? 1 : 0;
}

void HttpTransfer::Finish(CURLcode rc, THttpReplyInfo* reply) {
    // The list of this request goes with it; the handle keeps the fixed headers.
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, fixedHeaders_);
    if (pace_) pace_->Ended();
    pace_.reset();
    conditional_.reset();

    if (rc == CURLE_OK && Success() && !workBegun_) Guard([&] { BeginWork(); });  // an empty body
    if (workBegun_) {
        Guard([&] { ReportWork(true); });
        Guard([&] {
            if (listener_->OnWorkEnd) listener_->OnWorkEnd();
        });
    }
    sink_ = nullptr;
    if (listener_ && listener_->OnAnswer) {
        std::string answer = statusLine_;
        if (answer.empty() || rc != CURLE_OK) {
            if (!answer.empty()) answer += ", ";
            answer += cancelled_ ? std::string("abgebrochen")
                                 : errorBuffer_[0] ? std::string(errorBuffer_) : std::string(curl_easy_strerror(rc));
        }
        Guard([&] { listener_->OnAnswer(url_, answer); });
    }

    if (reply) *reply = {};
    if (error_) std::rethrow_exception(error_);
    if (cancelled_) throw Cancelled();
    if (reply) reply->validators = validators_;
    // Only an asked question may be answered "not modified".
    if (rc == CURLE_OK && headersDone_ && status_ == 304 && askedIfChanged_) {
        if (reply) reply->notModified = true;
        return;
    }
    if ((headersDone_ || rc == CURLE_OK) && !Success())
        throw Error(statusLine_.empty() ? "HTTP-Status " + std::to_string(status_) : statusLine_);
    if (rc != CURLE_OK) {
        std::string cause = errorBuffer_[0] ? errorBuffer_ : curl_easy_strerror(rc);
        ThrowWithCause("Die Adresse " + url_ + " kann nicht abgerufen werden",
                       cause + " (curl " + std::to_string(static_cast<int>(rc)) + ")");
    }
}

}  // namespace kestrun
