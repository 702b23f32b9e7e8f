// ftp_client.cpp -- TFtpClient over one libcurl easy handle.
#include "publish/ftp_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/text.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/tcp.h"

namespace kestrun {

namespace fs = std::filesystem;

namespace {

// curl_ is stored as void* so the header needs no libcurl types; each use goes through this cast
// back to the easy handle.
CURL* H(void* p) { return static_cast<CURL*>(p); }

// Lets a unique_ptr own a curl_slist so the whole list is freed on every exit from Perform,
// including a throw.
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Owns a FILE* for Put and Get, and closes it when the owner goes out of scope. A null result from
// the open functions is allowed and skipped.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Header callback: libcurl passes each FTP reply line separately. The line is kept without its
// trailing CR LF, so later checks can test prefixes such as "211 " or the first digit.
size_t CollectReply(char* data, size_t size, size_t n, void* user) {
    auto* replies = static_cast<std::vector<std::string>*>(user);
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    replies->push_back(std::move(line));
    return size * n;
}

// Write callback for listings: the data connection's bytes are appended to the caller's string.
// Returning the full count tells curl that everything was taken.
size_t CollectBody(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// A short fwrite count differs from size * n, which libcurl treats as a write error and uses to
// fail the download.
size_t WriteToFile(char* data, size_t size, size_t n, void* user) {
    return std::fwrite(data, 1, size * n, static_cast<std::FILE*>(user));
}

// Returning 0 tells curl the upload is complete, so a read error must be told apart from end of
// file. Here it aborts the transfer instead of sending a truncated file.
size_t ReadFromFile(char* data, size_t size, size_t n, void* user) {
    auto* f = static_cast<std::FILE*>(user);
    size_t got = std::fread(data, 1, size * n, f);
    if (got == 0 && std::ferror(f)) return CURL_READFUNC_ABORT;
    return got;
}

// A name or path that would end an FTP command line early could smuggle in a command.
void CheckCommandArgument(const std::string& text) {
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == '\0') throw Error("Ungültiger Name für den FTP-Server: " + text);
    }
}

// The lines of a listing, without their CR LF or LF.
std::vector<std::string> ListingLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

// The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

// Describes one curl operation for Perform. The pointers are borrowed from the caller's frame and
// must outlive Perform. Download takes precedence over body when both are set.
struct TFtpClient::Request {
    std::string what;  // names what failed in an error text
    // For commands this is the server root. For transfers it is DirUrl or FileUrl of an absolute
    // path.
    std::string url;
    // Without a body curl logs in, runs the quoted commands and transfers nothing.
    bool nobody = false;
    // Sent in order before the transfer. A leading "*" lets one fail without failing the
    // operation.
    std::vector<std::string> quote;
    std::string customRequest;
    std::FILE* upload = nullptr;
    curl_off_t uploadSize = 0;
    std::FILE* download = nullptr;
    std::string* body = nullptr;
    // For Ask: the final reply line to each quoted command, in order.
    std::vector<std::string>* answers = nullptr;
};

TFtpClient::TFtpClient() = default;

TFtpClient::~TFtpClient() { Disconnect(); }

void TFtpClient::SetTlsSettings(const TlsSettings& tls) { tls_ = tls; }

// Every operation funnels through here. Perform resets the handle and applies the shared
// connection and TLS options, then adds the request's own options and runs curl_easy_perform. On
// failure it builds an error text from curl's message and the last 4xx/5xx reply, then throws
// through Fail so the password is masked.
void TFtpClient::Perform(Request& req) {
    CURL* h = H(curl_);
    // Options from the previous operation (QUOTE, NOBODY, UPLOAD, ...) must not leak into this
    // one; a reset keeps the open connection.
    curl_easy_reset(h);
    // curl fills this buffer with a detailed message on failure. It lives only in this frame, so
    // it is detached again after perform.
    char errbuf[CURL_ERROR_SIZE] = {0};
    // replies_ holds only this operation's lines. Connect reads them for FEAT and AUTH, and the
    // error search below reads them too.
    replies_.clear();

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    // An empty proxy string makes libcurl ignore proxy environment variables, so the FTP
    // connection always goes direct.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, password_.c_str());
    // With CURLUSESSL_ALL a server that refuses AUTH TLS fails the login before USER and PASS are
    // sent. TRY falls back to plain FTP.
    curl_easy_setopt(h, CURLOPT_USE_SSL, requireTls ? CURLUSESSL_ALL : CURLUSESSL_TRY);
    curl_easy_setopt(h, CURLOPT_FTPSSLAUTH, CURLFTPAUTH_TLS);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Over TLS 1.3 libcurl 7.88 leaves unread the session ticket sent after an upload's data handshake: the reset it
    // draws costs vsftpd the file's tail (426), and the next data connection offers no session (522). TLS 1.2 is clean.
    curl_easy_setopt(h, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    if (!tls_.caFile.empty()) {
        // Instead of the system's store, not beside it, as for HTTPS.
        curl_easy_setopt(h, CURLOPT_CAINFO, tls_.caFile.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    } else {
        // The system's store: on Windows the certificate store (libcurl with OpenSSL reads it only
        // when asked); elsewhere the option does nothing and OpenSSL's default folders serve.
        curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
    // curl issues one CWD to the full directory and then names only the file, which fits the
    // absolute URLs DirUrl and FileUrl build.
    curl_easy_setopt(h, CURLOPT_FTP_FILEMETHOD, CURLFTPMETHOD_SINGLECWD);
    curl_easy_setopt(h, CURLOPT_TRANSFERTEXT, binary_ ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, replyTimeoutSeconds);
    // Together with LOW_SPEED_TIME, a transfer below 1 byte per second for stallTimeoutSeconds is
    // aborted as a stall.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stallTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, CollectReply);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &replies_);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());

    Slist quote;
    for (const auto& cmd : req.quote) {
        // curl_slist_append returns the list head, or null on allocation failure and then leaves
        // the old list alone. Releasing before reset keeps the unique_ptr from freeing the list it
        // is about to own again.
        curl_slist* next = curl_slist_append(quote.get(), cmd.c_str());
        if (!next) throw std::bad_alloc();
        quote.release();
        quote.reset(next);
    }
    if (quote) curl_easy_setopt(h, CURLOPT_QUOTE, quote.get());
    if (req.nobody) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (!req.customRequest.empty()) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.customRequest.c_str());
    if (req.upload) {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadFromFile);
        curl_easy_setopt(h, CURLOPT_READDATA, req.upload);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, req.uploadSize);
    }
    // This runs after the upload options are set, because it reads req.upload to decide whether to
    // catch a late reply.
    InstallWatchers(req);
    if (req.download) {
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteToFile);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, req.download);
    } else if (req.body) {
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, req.body);
    }

    CURLcode rc = curl_easy_perform(h);
    // Nothing may keep pointing at this frame's buffers.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_QUOTE, nullptr);
    // EndWatchers runs on failure too. It must stop late-reply catching and hand back what
    // CloseSocket stored before the error text is built.
    const std::string lateReply = EndWatchers(rc == CURLE_OK);
    if (rc == CURLE_OK) return;
    // Only an abort the cancel callback asked for becomes Cancelled. Any other callback abort is
    // reported as an ordinary failure.
    if (rc == CURLE_ABORTED_BY_CALLBACK && isCancelled && isCancelled()) throw Cancelled();

    std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // The late reply is appended last, so the reverse search below finds it before any earlier
    // reply.
    if (!lateReply.empty()) replies_.push_back(lateReply);
    // The last reply in the error range says what the server refused.
    for (auto it = replies_.rbegin(); it != replies_.rend(); ++it) {
        // 4xx and 5xx are FTP's transient and permanent refusals. For example, "550 No such file"
        // after a "227 Entering Passive Mode" is the one reported.
        if (it->size() >= 3 && ((*it)[0] == '4' || (*it)[0] == '5')) {
            cause += "\nAntwort des Servers: " + *it;
            break;
        }
    }
    Fail(req.what, cause);
}

// The message and the cause are both masked, because curl's text and the server's replies can echo
// the URL, user or PASS command.
void TFtpClient::Fail(const std::string& what, const std::string& cause) const {
    ThrowWithCause(Scrub(what), Scrub(cause));
}

std::string TFtpClient::Scrub(std::string text) const { return MaskPassword(text, password_); }

namespace {

// One character of a text: its code point with letter case folded, and its bytes. A byte
// that starts no valid UTF-8 sequence stands for itself.
struct Char {
    char32_t folded;
    std::size_t at, size;
    bool word;  // a letter or digit, or any character beyond ASCII
};

// Folding covers ASCII and the Latin-1 capital block only. Other scripts compare byte for byte by
// code point.
char32_t Fold(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;  // Latin-1 capitals: Ä Ö Ü ...
    return c;
}

// NextCodePoint advances i past one valid sequence. On a negative result the byte at i is taken
// alone, so the loop always progresses and at and size always cover the original bytes.
std::vector<Char> Chars(const std::string& s) {
    std::vector<Char> out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        long cp = text::NextCodePoint(s, i);
        if (cp < 0) {
            cp = 0xDC00 + static_cast<unsigned char>(s[i]);  // never equal to a valid character
            ++i;
        }
        const auto c = static_cast<char32_t>(cp);
        // Word characters decide whether a match is embedded in a longer token. Any non-ASCII
        // character counts as part of a word.
        const bool word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
        out.push_back({Fold(c), at, i - at, word});
    }
    return out;
}

}  // namespace

// This compares folded code points at every position, greedily from the left. A match is replaced
// by a fixed "******", so the password's length does not show. Unmatched characters are copied as
// their original bytes, so the text's case and any invalid bytes stay as they were.
std::string TFtpClient::MaskPassword(const std::string& text, const std::string& password) {
    const std::vector<Char> pw = Chars(password);
    // With an empty password nothing is masked; otherwise every position would match.
    if (pw.empty()) return text;
    const std::vector<Char> t = Chars(text);
    std::string out;
    std::size_t k = 0;
    while (k < t.size()) {
        bool match = k + pw.size() <= t.size();
        for (std::size_t j = 0; match && j < pw.size(); ++j) match = t[k + j].folded == pw[j].folded;
        // Only where it stands on its own: a password that begins or ends with a letter or digit
        // is not the password inside a longer word or number.
        const std::size_t end = k + pw.size();
        // Trace: password "21" and text "2121". At k=0 the next character '2' is a word character,
        // so there is no match. At k=2 the previous '1' is one, so again no match. The text stays
        // unchanged. In "PASS 21" the blank before it allows the mask.
        if (match && pw.front().word && k > 0 && t[k - 1].word) match = false;
        if (match && pw.back().word && end < t.size() && t[end].word) match = false;
        if (match) {
            out += "******";
            k = end;
        } else {
            out.append(text, t[k].at, t[k].size);
            ++k;
        }
    }
    return out;
}

// Connect validates before any network use and opens a fresh handle. It then logs in with a FEAT
// that may fail, and learns from the replies whether TLS took and whether MLSD exists. Finally it
// takes the login folder from curl as home and current folder.
void TFtpClient::Connect(const std::string& host, int port, const std::string& user, const std::string& password) {
    Disconnect();
    CheckCommandArgument(user);
    // Checked like a name, but never shown.
    if (password.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        throw Error("Das FTP-Passwort enthält einen Zeilenumbruch");
    }
    if (host.empty() || host.find_first_of("/@?#[] \r\n") != std::string::npos) {
        throw Error("Ungültiger FTP-Host: " + host);
    }
    if (port <= 0 || port > 65535) throw Error("Ungültiger FTP-Port: " + std::to_string(port));
    curl_ = curl_easy_init();
    if (!curl_) throw Error("FTP: curl konnte nicht initialisiert werden");
    host_ = host;
    port_ = port;
    user_ = user;
    password_ = password;
    // These defaults hold until the entry path is known. A server that reports none, or a relative
    // one, leaves home at the root.
    home_ = cwd_ = "/";
    mlsd_ = secured_ = false;

    Request req;
    req.what = "FTP-Anmeldung an " + host + ":" + std::to_string(port) + " als " + user + " fehlgeschlagen";
    // This URL names the root only. With nobody set, curl logs in, runs FEAT and transfers
    // nothing.
    req.url = ServerUrl();
    req.nobody = true;
    // The feature list tells whether MLSD may be used; a server without FEAT is not an error.
    req.quote = {"*FEAT"};
    try {
        // password_ is already set here, so a login failure's error text is masked before the
        // catch below clears it.
        Perform(req);
    } catch (...) {
        curl_easy_cleanup(H(curl_));
        curl_ = nullptr;
        password_.clear();
        throw;
    }
    bool inFeat = false;
    for (const auto& line : replies_) {
        // 234 is the reply to AUTH TLS, so it shows that TLS was negotiated on the control
        // connection.
        if (line.rfind("234", 0) == 0) secured_ = true;
        // FEAT answers "211-" first, then one feature per line, then "211 End". Only lines in
        // between are features, for example " MLST type*;size*;".
        if (line.rfind("211-", 0) == 0) {
            inFeat = true;
            continue;
        }
        if (line.rfind("211 ", 0) == 0) inFeat = false;
        if (inFeat) {
            std::string feat = line;
            feat.erase(0, feat.find_first_not_of(' '));
            std::string upper = feat.substr(0, 4);
            std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
            if (upper == "MLST" || upper == "MLSD") mlsd_ = true;
        }
    }
    char* entry = nullptr;
    // The entry path is what curl learned from PWD after login. It is used only when absolute.
    if (curl_easy_getinfo(H(curl_), CURLINFO_FTP_ENTRY_PATH, &entry) == CURLE_OK && entry && entry[0] == '/') {
        home_ = entry;
    }
    cwd_ = home_;
    connected_ = true;
}

void TFtpClient::Disconnect() noexcept {
    // entered_ is tied to this connection. A later Connect must send CWD again, so the set is
    // cleared.
    if (curl_) curl_easy_cleanup(H(curl_));  // sends QUIT and closes the connection
    curl_ = nullptr;
    entered_.clear();
    connected_ = false;
    secured_ = false;
}

void TFtpClient::RequireConnected() const {
    if (!connected_ || !curl_) throw Error("Keine Verbindung zum FTP-Server");
}

std::string TFtpClient::AbsolutePath(const std::string& path) const {
    CheckCommandArgument(path);
    // Resolves against cwd_ as a plain string, without asking the server. Trace: cwd "/a/b" and
    // path "../c/./d" give "/a/c/d". ".." at the root stays at "/".
    std::string joined = (!path.empty() && path[0] == '/') ? path : cwd_ + "/" + path;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= joined.size()) {
        size_t end = joined.find('/', start);
        if (end == std::string::npos) end = joined.size();
        std::string part = joined.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

std::string TFtpClient::ServerUrl() const { return "ftp://" + host_ + ":" + std::to_string(port_) + "/"; }

std::string TFtpClient::DirUrl(const std::string& absDir) const {
    // "%2F" makes the path absolute on the server instead of relative to the login folder.
    std::string url = ServerUrl() + "%2F";
    size_t start = 1;
    bool first = true;
    while (start < absDir.size()) {
        size_t end = absDir.find('/', start);
        if (end == std::string::npos) end = absDir.size();
        std::string part = absDir.substr(start, end - start);
        char* esc = curl_easy_escape(H(curl_), part.data(), static_cast<int>(part.size()));
        if (!esc) throw std::bad_alloc();
        if (!first) url += "/";
        url += esc;
        curl_free(esc);
        first = false;
        start = end + 1;
    }
    return url + "/";
}

// The name is validated and escaped separately, because a '/' in it would silently address another
// folder.
std::string TFtpClient::FileUrl(const std::string& absDir, const std::string& name) const {
    CheckCommandArgument(name);
    if (name.empty() || name.find('/') != std::string::npos) throw Error("Ungültiger Dateiname: " + name);
    char* esc = curl_easy_escape(H(curl_), name.data(), static_cast<int>(name.size()));
    if (!esc) throw std::bad_alloc();
    std::string url = DirUrl(absDir) + esc;
    curl_free(esc);
    return url;
}

namespace {
// This avoids a double slash at the root: ("/", "x") gives "/x", and ("/a", "x") gives "/a/x".
std::string Join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }
}  // namespace

// Commands are sent as quotes without "*", so a refusal fails the operation and Perform throws
// with the server's reply.
void TFtpClient::Command(const std::string& what, const std::string& command) {
    Request req;
    req.what = what;
    req.url = ServerUrl();
    req.nobody = true;
    req.quote = {command};
    Perform(req);
}

void TFtpClient::ChangeDir(const std::string& path, bool reenter) {
    RequireConnected();
    std::string target = AbsolutePath(path);
    // cwd_ changes only after the CWD succeeded. A throw leaves both cwd_ and entered_ as they
    // were.
    if (!reenter || entered_.count(target) == 0) {
        // An explicit CWD: curl skips its own when the path equals the previous operation's.
        Command("Wechsel in den FTP-Ordner " + target + " fehlgeschlagen", "CWD " + target);
        entered_.insert(target);
    }
    cwd_ = target;
}

void TFtpClient::ChangeDirFromHome(const std::string& path, bool reenter) {
    // Starting from home_ and not cwd_ gives a relative path a fixed base, whatever folder is
    // current.
    ChangeDir((!path.empty() && path[0] == '/') ? path : home_ + "/" + path, reenter);
}

bool TFtpClient::Entered(const std::string& path) const { return entered_.count(AbsolutePath(path)) != 0; }

// The move up is only a path change here. No command is sent, and the next operation names the
// folder absolutely.
void TFtpClient::ChangeDirUp() {
    RequireConnected();
    cwd_ = AbsolutePath("..");
}

void TFtpClient::MakeDir(const std::string& name) {
    RequireConnected();
    CheckCommandArgument(name);
    std::string target = Join(cwd_, name);
    Command("FTP-Ordner " + target + " konnte nicht angelegt werden", "MKD " + target);
}

void TFtpClient::Delete(const std::string& name) {
    RequireConnected();
    CheckCommandArgument(name);
    std::string target = Join(cwd_, name);
    Command("FTP-Datei " + target + " konnte nicht gelöscht werden", "DELE " + target);
}

std::vector<TFtpListItem> TFtpClient::List() {
    RequireConnected();
    std::string body;
    Request req;
    req.what = "FTP-Ordner " + cwd_ + " konnte nicht gelistet werden";
    req.url = DirUrl(cwd_);
    // Which command is used follows the FEAT answer at Connect, and the matching parser reads the
    // body.
    req.customRequest = mlsd_ ? "MLSD" : "LIST";
    req.body = &body;
    Perform(req);
    return mlsd_ ? ParseMlsd(body) : ParseList(body);
}

void TFtpClient::Put(const std::string& localFile, const std::string& remoteName) {
    RequireConnected();
    std::string target = Join(cwd_, remoteName);
    std::error_code ec;
    // The size is taken before the transfer and handed to curl as the announced upload length.
    auto size = fs::file_size(platform::PathFromUtf8(localFile), ec);
    File f(platform::OpenForReading(localFile));
    if (ec || !f) {
        throw Error("Datei " + localFile + " kann nicht gelesen werden: " +
                    (ec ? ec.message() : std::string(std::strerror(errno))));
    }
    Request req;
    req.what = "Upload von " + localFile + " nach FTP " + target + " fehlgeschlagen";
    req.url = FileUrl(cwd_, remoteName);
    req.upload = f.get();
    req.uploadSize = static_cast<curl_off_t>(size);
    Perform(req);
}

void TFtpClient::Get(const std::string& remoteName, const std::string& localFile) {
    RequireConnected();
    std::string source = Join(cwd_, remoteName);
    // The existence check is checked again before the rename, so a file that appeared during the
    // download is not replaced.
    if (fs::exists(fs::symlink_status(platform::PathFromUtf8(localFile))))
        throw Error("Die Datei " + localFile + " existiert bereits");
    // Written beside the target and renamed at the end, so a failed transfer leaves no part.
    std::string part = localFile + ".part";
    File f(platform::OpenForWriting(part));
    if (!f) throw Error("Datei " + part + " kann nicht angelegt werden: " + std::strerror(errno));
    Request req;
    req.what = "Download von FTP " + source + " nach " + localFile + " fehlgeschlagen";
    req.url = FileUrl(cwd_, remoteName);
    req.download = f.get();
    try {
        Perform(req);
        // fwrite errors may only surface at flush. The check runs before the part file is renamed,
        // so a truncated file never takes the target name.
        if (std::fflush(f.get()) != 0 || std::ferror(f.get())) {
            throw Error("Datei " + part + " kann nicht geschrieben werden: " + std::strerror(errno));
        }
        f.reset();
        if (fs::exists(fs::symlink_status(platform::PathFromUtf8(localFile))))
        throw Error("Die Datei " + localFile + " existiert bereits");
        fs::rename(platform::PathFromUtf8(part), platform::PathFromUtf8(localFile));
    } catch (...) {
        // The stream is closed before the part file is removed. The remove ignores errors, so the
        // original exception is the one that propagates.
        f.reset();
        std::error_code ec;
        fs::remove(platform::PathFromUtf8(part), ec);
        throw;
    }
}

std::vector<TFtpListItem> TFtpClient::ParseMlsd(const std::string& text) {
    std::vector<TFtpListItem> items;
    for (const std::string& line : ListingLines(text)) {
        // "fact=value;fact=value; name": the name follows the first blank and may hold blanks.
        size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        // Fact names and values are lowercased so "Type=DIR" matches too. The name keeps its case.
        std::string facts = Lower(line.substr(0, sp));
        TFtpListItem item;
        item.name = line.substr(sp + 1);
        size_t f = 0;
        while (f < facts.size()) {
            size_t semi = facts.find(';', f);
            if (semi == std::string::npos) semi = facts.size();
            std::string fact = facts.substr(f, semi - f);
            // The cdir and pdir entries describe the folder itself and its parent. They are
            // returned like any other folder.
            if (fact == "type=dir" || fact == "type=cdir" || fact == "type=pdir") item.isDir = true;
            f = semi + 1;
        }
        if (!item.name.empty()) items.push_back(std::move(item));
    }
    return items;
}

// Lines starting with a digit are read as the DOS format and all others as Unix format. Lines
// without enough fields are skipped, and "total" summaries are ignored.
std::vector<TFtpListItem> TFtpClient::ParseList(const std::string& text) {
    std::vector<TFtpListItem> items;
    for (const std::string& line : ListingLines(text)) {
        if (line.empty() || line.rfind("total ", 0) == 0) continue;
        TFtpListItem item;
        if (std::isdigit(static_cast<unsigned char>(line[0]))) {
            // DOS style: "01-31-24  10:15AM       <DIR>          name" or "... 1234 name".
            size_t pos = 0;
            // Skips date, time and size-or-<DIR>. Trace: "01-31-24  10:15AM  <DIR>  docs" sets
            // isDir on the third field, and the name is "docs".
            for (int field = 0; field < 3; ++field) {
                pos = line.find_first_not_of(' ', pos);
                if (pos == std::string::npos) break;
                if (field == 2) item.isDir = line.compare(pos, 5, "<DIR>") == 0;
                pos = line.find(' ', pos);
                if (pos == std::string::npos) break;
            }
            if (pos == std::string::npos) continue;
            pos = line.find_first_not_of(' ', pos);
            if (pos == std::string::npos) continue;
            item.name = line.substr(pos);
        } else {
            // Unix style: mode, links, owner, group, size, month, day, time or year, name.
            item.isDir = line[0] == 'd';
            size_t pos = 0;
            bool ok = true;
            // Trace: "drwxr-xr-x 2 u g 4096 Jan 1 12:00 my docs" skips eight fields. The name is
            // "my docs", and 'd' marks a folder.
            for (int field = 0; field < 8 && ok; ++field) {
                pos = line.find_first_not_of(' ', pos);
                if (pos == std::string::npos) ok = false;
                else pos = line.find(' ', pos);
                if (pos == std::string::npos) ok = false;
            }
            if (!ok) continue;
            pos = line.find_first_not_of(' ', pos);
            if (pos == std::string::npos) continue;
            item.name = line.substr(pos);
            // For a symlink listed as "a -> b", only the link's own name "a" is kept.
            if (line[0] == 'l') {
                size_t arrow = item.name.find(" -> ");
                if (arrow != std::string::npos) item.name.erase(arrow);
            }
        }
        if (!item.name.empty()) items.push_back(std::move(item));
    }
    return items;
}

// ---- staging a publication: answers instead of errors, renames, late replies, cancellation ----

namespace {

// libcurl's progress callback. A nonzero return aborts the operation with
// CURLE_ABORTED_BY_CALLBACK, which Perform turns into Cancelled.
int CheckCancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancelled = static_cast<const std::function<bool()>*>(user);
    return (*cancelled && (*cancelled)()) ? 1 : 0;
}

// A final reply is three digits and a blank, for example "250 OK". "250-" lines are continuations
// of a multi-line reply.
bool IsFinalReply(const std::string& line) {
    return line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2])) &&
           line[3] == ' ';
}

std::vector<std::string> Lines(const char* data, size_t size) {
    std::vector<std::string> out;
    for (std::string& line : ListingLines(std::string(data, size))) out.push_back(std::move(line));
    return out;
}

}  // namespace

// Pairs each quoted command with its final reply. A sent line equal to the next expected command
// arms waiting. Any other sent line, such as one curl issues on its own, disarms it. The first
// final reply received while armed is recorded. Trace: sent "RNFR /a" gives "350 …", then sent
// "RNTO /b" gives "250 …", and answers become {350, 250}.
int TFtpClient::AskTrace(void*, int type, char* data, size_t size, void* user) {
    auto* st = static_cast<AskState*>(user);
    if (type == CURLINFO_HEADER_OUT) {
        // curl sends the quoted commands in order, without the "*" that lets them fail.
        for (const std::string& line : Lines(data, size)) {
            st->waiting = st->next < st->commands.size() && line == st->commands[st->next];
            if (st->waiting) ++st->next;
        }
    } else if (type == CURLINFO_HEADER_IN && st->waiting) {
        for (const std::string& line : Lines(data, size)) {
            if (st->waiting && IsFinalReply(line)) {
                st->answers->push_back(line);
                st->waiting = false;
            }
        }
    }
    return 0;
}

// libcurl's debug callback. It calls AskTrace only while an Ask runs, and passes
// control-connection lines to OnTrace after masking. The return value must be 0.
int TFtpClient::Trace(void* curl, int type, char* data, size_t size, void* user) {
    auto* self = static_cast<TFtpClient*>(user);
    if (self->ask_.answers) AskTrace(curl, type, data, size, &self->ask_);
    if (self->OnTrace && (type == CURLINFO_HEADER_OUT || type == CURLINFO_HEADER_IN)) {
        for (const std::string& line : Lines(data, size))
            self->OnTrace(self->Scrub((type == CURLINFO_HEADER_OUT ? "> " : "< ") + line));
    }
    return 0;
}

// Closes every socket curl closes. Only while an upload runs, and only for the socket recorded as
// the control connection, does it first drain up to 8192 bytes for two seconds, looking for a
// refusal.
int TFtpClient::CloseSocket(void* user, std::intptr_t fd) {
    auto* self = static_cast<TFtpClient*>(user);
    if (self->catchLate_ && fd == self->controlFd_) {
        // An upload that fails on its data connection (the server closed it: a full disk) makes
        // curl drop the control connection unread; the server's reply is usually waiting there.
        const std::string text = platform::ReadPendingText(fd, 8192, std::chrono::milliseconds(2000));
        for (const std::string& line : ListingLines(text)) {
            // Over TLS the bytes are records, never such a line.
            if (IsFinalReply(line) && (line[0] == '4' || line[0] == '5') && text::IsValidUtf8(line)) {
                self->late_ = line;
                break;
            }
        }
    }
    return platform::CloseSocketHandle(fd);
}

void TFtpClient::InstallWatchers(Request& req) {
    CURL* h = H(curl_);
    if (isCancelled) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, CheckCancel);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &isCancelled);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    // The unary + turns the captureless lambda into a plain function pointer, which is what the
    // variadic curl_easy_setopt expects.
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, +[](void* user, curl_socket_t fd) { return CloseSocket(user, static_cast<std::intptr_t>(fd)); });
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
    late_.clear();
    // Late replies are caught only during uploads. Any earlier value is cleared so a stale reply
    // cannot reach this operation's error.
    catchLate_ = req.upload != nullptr;
    ask_ = AskState{};
    if (req.answers) {
        ask_.answers = req.answers;
        // Commands are stored as they appear on the wire. Ask adds "*", and curl strips it before
        // sending.
        for (const auto& c : req.quote) ask_.commands.push_back(c.substr(!c.empty() && c[0] == '*' ? 1 : 0));
    }
    // libcurl calls the debug function only when VERBOSE is on. Both are enabled only if Ask or
    // OnTrace needs the traffic.
    if (req.answers || OnTrace) {
        curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION,
                         +[](CURL* c, curl_infotype t, char* d, size_t n, void* u) { return Trace(c, t, d, n, u); });
        curl_easy_setopt(h, CURLOPT_DEBUGDATA, this);
        curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    }
}

std::string TFtpClient::EndWatchers(bool ok) {
    CURL* h = H(curl_);
    catchLate_ = false;
    curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
    // The control socket is read from the handle only after a successful operation. CloseSocket
    // then compares against the socket the connection kept from earlier operations.
    if (ok) {
        curl_socket_t fd = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK) controlFd_ = static_cast<std::intptr_t>(fd);
    }
    return late_;
}

// Every command is sent with "*", so refusals come back as answers rather than errors. Perform
// still throws when the login or connection itself fails.
std::vector<std::string> TFtpClient::Ask(const std::vector<std::string>& commands) {
    RequireConnected();
    Request req;
    req.what = "FTP-Befehl " + (commands.empty() ? std::string() : commands.front()) + " nicht ausführbar";
    req.url = ServerUrl();
    req.nobody = true;
    for (const auto& c : commands) {
        CheckCommandArgument(c);
        req.quote.push_back("*" + c);
    }
    std::vector<std::string> answers;
    req.answers = &answers;
    Perform(req);
    // The result always has one entry per command. Commands without a recorded final reply get "",
    // and this lets callers index answers[0] and answers[1] safely.
    answers.resize(commands.size());
    return answers;
}

void TFtpClient::Rename(const std::string& from, const std::string& to) {
    RequireConnected();
    CheckCommandArgument(from);
    CheckCommandArgument(to);
    const std::string source = Join(cwd_, from), target = Join(cwd_, to);
    auto answers = Ask({"RNFR " + source, "RNTO " + target});
    // The rename succeeds only if RNFR got 350 (pending) and RNTO got a 25x reply.
    if (answers[0].rfind("350", 0) == 0 && answers[1].rfind("25", 0) == 0) return;
    // Some servers refuse to rename over an existing file: then it goes first.
    if (answers[0].rfind("350", 0) == 0 && !ModificationTime(to).empty()) {
        DeleteIfPresent(to);
        answers = Ask({"RNFR " + source, "RNTO " + target});
        if (answers[0].rfind("350", 0) == 0 && answers[1].rfind("25", 0) == 0) return;
    }
    // The server's refusal text comes from RNTO when RNFR passed, otherwise from RNFR.
    const std::string& refusal = answers[0].rfind("350", 0) == 0 ? answers[1] : answers[0];
    Fail("FTP-Datei " + source + " konnte nicht in " + to + " umbenannt werden",
         "Antwort des Servers: " + (refusal.empty() ? std::string("keine") : refusal));
}

void TFtpClient::DeleteIfPresent(const std::string& name) {
    RequireConnected();
    CheckCommandArgument(name);
    const std::string target = Join(cwd_, name);
    const std::string answer = Ask({"DELE " + target})[0];
    // 25x is the usual success, and 200 is accepted as well.
    if (answer.rfind("25", 0) == 0 || answer.rfind("200", 0) == 0) return;
    // A refusal for a file that is not there is what was wanted.
    if (ModificationTime(name).empty()) return;
    Fail("FTP-Datei " + target + " konnte nicht gelöscht werden",
         "Antwort des Servers: " + (answer.empty() ? std::string("keine") : answer));
}

std::string TFtpClient::ModificationTime(const std::string& name) {
    RequireConnected();
    CheckCommandArgument(name);
    // Only a 213 reply carries a time. Any refusal or missing answer, such as 550 for an absent
    // file, yields "". DeleteIfPresent and Rename rely on this as an existence test.
    const std::string answer = Ask({"MDTM " + Join(cwd_, name)})[0];
    if (answer.rfind("213 ", 0) != 0) return "";
    std::string time = answer.substr(4);
    while (!time.empty() && (time.back() == ' ' || time.back() == '\r')) time.pop_back();
    return time;
}

}  // namespace kestrun
