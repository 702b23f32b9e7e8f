// http_transfer.cpp -- HttpTransfer: the settings, checks and callbacks of one GET on an easy handle.
#include "tools/http_transfer.h"

#include <cctype>
#include <string_view>
#include <system_error>

#include "platform/error.h"
#include "platform/tcp.h"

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

// A TransferError `what` with `cause` nested, as ErrorText shows it: one line each.
[[noreturn]] void ThrowTransfer(const std::string& what, const std::string& cause, bool interrupted = false) {
    try {
        throw TransferError(cause);
    } catch (const TransferError&) {
        std::throw_with_nested(TransferError(what, interrupted));
    }
}

// What an error status means, in words the user can act on.
std::string StatusInWords(long status, const std::string& location) {
    std::string words;
    switch (status) {
        case 400: words = "ungültige Anfrage"; break;
        case 401: words = "Anmeldung verlangt"; break;
        case 403: words = "Zugriff verweigert"; break;
        case 404: words = "nicht gefunden"; break;
        case 408: words = "Zeitüberschreitung beim Server"; break;
        case 410: words = "nicht mehr vorhanden"; break;
        case 416: words = "Bereich nicht lieferbar"; break;
        case 429: words = "zu viele Anfragen"; break;
        case 500: words = "interner Fehler des Servers"; break;
        case 502: words = "fehlerhafte Antwort eines vorgeschalteten Servers"; break;
        case 503: words = "Dienst nicht verfügbar"; break;
        case 504: words = "Zeitüberschreitung eines vorgeschalteten Servers"; break;
        default:
            if (status >= 300 && status < 400) {
                words = "umgeleitet";
                if (!location.empty()) words += " nach " + location;
                words += ", Umleitungen werden nicht verfolgt";
            } else if (status >= 400 && status < 500) {
                words = "vom Server abgelehnt";
            } else if (status >= 500) {
                words = "Fehler des Servers";
            } else {
                words = "unerwartete Antwort";
            }
    }
    return words + " (HTTP " + std::to_string(status) + ")";
}

// The cause of a failed transfer in words; the library's own text follows it on the next line.
std::string CauseInWords(CURLcode rc, CURL* easy, const char* libraryText, bool headersDone, long stallSeconds) {
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    const std::error_condition os = platform::SocketErrorCondition(osErrno);
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "der Name des Servers kann nicht aufgelöst werden";
        case CURLE_COULDNT_CONNECT:
            if (os == std::errc::connection_refused) return "Verbindung abgelehnt";
            if (os == std::errc::network_unreachable || os == std::errc::host_unreachable)
                return "Server nicht erreichbar";
            return "keine Verbindung zum Server";
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected = 0;
            curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
            if (connected == 0) return "Zeitüberschreitung beim Verbindungsaufbau";
            return "der Server sendet seit " + std::to_string(stallSeconds) + " Sekunden nichts mehr";
        }
        case CURLE_PEER_FAILED_VERIFICATION: {
            long verify = 0;
            curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
            // libcurl checks the host name itself and says so; else the X509 verification codes
            // of the TLS library.
            if (std::string_view(libraryText).find("target host name") != std::string_view::npos || verify == 62)
                return "Zertifikat gilt nicht für diesen Servernamen";
            if (verify == 10) return "Zertifikat abgelaufen";
            if (verify == 9) return "Zertifikat noch nicht gültig";
            return "Zertifikat nicht vertrauenswürdig";
        }
        case CURLE_SSL_CACERT_BADFILE:
            return "die Zertifikatsdatei (CAFile) kann nicht gelesen werden";
        case CURLE_SSL_CONNECT_ERROR:
            return "keine sichere Verbindung möglich (TLS)";
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return "Verbindung während der Übertragung abgebrochen";
        case CURLE_GOT_NOTHING:
            return "der Server hat die Verbindung ohne Antwort geschlossen";
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "unverständliche Antwort des Servers";
        case CURLE_OUT_OF_MEMORY:
            // While the header arrives libcurl refuses a header beyond its limit with this code.
            return headersDone ? "zu wenig Arbeitsspeicher" : "der Kopf der Antwort ist zu groß";
        case CURLE_URL_MALFORMAT:
            return "ungültige Adresse";
        default:
            return "Übertragung gescheitert";
    }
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
    rangeFrom_ = options.rangeFrom > 0 ? options.rangeFrom : 0;
    if (rangeFrom_ > 0) {
        addHeader("Range", "bytes=" + std::to_string(rangeFrom_) + "-");
        addHeader("If-Range", options.ifRange);
    }
    onHead_ = options.onHead;
    base_ = 0;
    contentRange_.clear();
    location_.clear();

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
    } else {
        // The system's store: on Windows the certificate store (libcurl with OpenSSL reads it only
        // when asked); elsewhere the option does nothing and OpenSSL's default folders serve.
        curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, settings.connectTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, settings.stallTimeoutSeconds);
    stallSeconds_ = settings.stallTimeoutSeconds;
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
    if (listener_->OnWork) listener_->OnWork(base_ + received_);
}

void HttpTransfer::TooLarge() const {
    throw TransferError("Die Antwort von " + url_ + " ist größer als die Grenze von " + FormatBytes(maxBytes_) +
                "; die Übertragung wurde abgebrochen");
}

void HttpTransfer::TooSlowLink() const {
    ThrowTransfer("Die Adresse " + url_ + " kann nicht abgerufen werden: die Übertragung ist zu langsam",
                  "weniger als " + std::to_string(pace_->minBytesPerSecond()) + " Bytes pro Sekunde im Mittel über " +
                      std::to_string(pace_->window().count()) + " Sekunden",
                  true);
}

void HttpTransfer::BeginWork() {
    curl_off_t length = -1;
    // A coded body's length says nothing of the decoded bytes, which the cap counts.
    if (!encoded_) curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    announced_ = length >= 0 ? static_cast<std::int64_t>(length) : -1;
    workBegun_ = true;
    if (onHead_) {
        THttpReplyHead head;
        head.status = status_;
        head.length = announced_;
        head.contentRange = contentRange_;
        head.validators = validators_;
        base_ = onHead_(head);
    }
    // Refused before the first byte of the body is read.
    if (announced_ >= 0 && base_ + announced_ > maxBytes_) TooLarge();
    if (listener_->OnWorkBegin) listener_->OnWorkBegin(length > 0 ? base_ + static_cast<std::int64_t>(length) : 0);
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
        self->contentRange_.clear();
        self->location_.clear();
    } else if (std::string value; HeaderValue(line, "content-encoding", value)) {
        self->encoded_ = self->decoding_ && !value.empty() && value != "identity";
    } else if (HeaderValue(line, "etag", value)) {
        self->validators_.etag = value;
    } else if (HeaderValue(line, "last-modified", value)) {
        self->validators_.lastModified = value;
    } else if (HeaderValue(line, "content-range", value)) {
        self->contentRange_ = value;
    } else if (HeaderValue(line, "location", value)) {
        self->location_ = SafeHeaderValue(value) ? value : "";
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
        if (self->base_ + self->received_ + static_cast<std::int64_t>(bytes) > self->maxBytes_) self->TooLarge();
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
    if ((headersDone_ || rc == CURLE_OK) && status_ == 416 && rangeFrom_ > 0)
        throw ResumeRefused("Der Server liefert den Rest von " + url_ + " nicht (HTTP 416)");
    // The status line comes first, as the server sent it; the address and its meaning follow.
    if ((headersDone_ || rc == CURLE_OK) && !Success())
        ThrowTransfer(statusLine_.empty() ? "HTTP-Status " + std::to_string(status_) : statusLine_,
                      "Die Adresse " + url_ + " kann nicht abgerufen werden: " + StatusInWords(status_, location_));
    if (rc != CURLE_OK) {
        std::string cause = errorBuffer_[0] ? errorBuffer_ : curl_easy_strerror(rc);
        // A reply that stopped short, or never came, leaves the bytes held so far good for later.
        const bool interrupted = rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR ||
                                 rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_GOT_NOTHING ||
                                 rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST;
        ThrowTransfer("Die Adresse " + url_ + " kann nicht abgerufen werden: " +
                          CauseInWords(rc, easy_, cause.c_str(), headersDone_, stallSeconds_),
                      cause + " (curl " + std::to_string(static_cast<int>(rc)) + ")", interrupted);
    }
}

}  // namespace kestrun
