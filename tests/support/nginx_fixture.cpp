// nginx_fixture.cpp -- starting, reading and stopping a private nginx for a test.
#include "nginx_fixture.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "http_fixture.h"

namespace kestrun::test {

namespace {

// Splits on every tab and keeps empty fields: "a\t\tb" gives {"a","","b"}. A line without tabs
// gives one field, and a trailing tab gives a final empty field.
std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return out;
        start = tab + 1;
    }
}

}  // namespace

// The folders are made once, while Start picks new ports on every attempt. Five attempts are made
// at most, and the fifth failure is rethrown.
TestNginx::TestNginx(Options options) : options_(std::move(options)) {
    fs::create_directories(options_.root);
    fs::create_directories(state_ / "temp");
    fs::create_directories(state_ / "always304");
    for (int attempt = 0;; ++attempt) {
        try {
            Start();
            return;
        } catch (const std::exception&) {
            if (attempt == 4) throw;
        }
    }
}

// Stops only the process. The state folder belongs to state_.
TestNginx::~TestNginx() {
    if (process_) process_->Stop();
}

void TestNginx::Start() {
    httpsPort_ = FreePort();
    httpPort_ = FreePort();
    const TestPki& pki = TestPki::Get();
    // The paths nginx reads, as the Linux side names them.
    const std::string st = HostPath(state_.path());
    std::ostringstream conf;
    conf << "daemon off;\nmaster_process on;\nworker_processes 1;\n";
    // Started as root, the workers would run as another user that cannot read the test's folders.
#ifdef _WIN32
    // Under wine the test cannot ask who the Linux side is; nginx ignores the line unless root.
    conf << "user root root;\n";
#else
    // If either lookup returns null, the user line is left out.
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwuid(::geteuid());
        const group* gr = ::getgrgid(::getegid());
        if (pw && gr) conf << "user " << pw->pw_name << " " << gr->gr_name << ";\n";
    }
#endif
    // The log format writes eleven tab-separated fields per request, in the order Log() reads
    // them. escape=json turns a tab inside a header into an escape, so it cannot split a field.
    // Each server answers 304 for a URI while a flag file exists under always304/<scheme><uri>,
    // which SetAlways304 creates.
    conf << "pid " << st << "/nginx.pid;\nerror_log " << st << "/error.log;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  types { text/plain inf md5 txt; application/zip zip; }\n"
         << "  default_type application/octet-stream;\n"
         << "  log_format kestrun escape=json \"$scheme\\t$request_uri\\t$status\\t$bytes_sent\\t$body_bytes_sent\\t"
            "$http_accept_encoding\\t$http_if_none_match\\t$http_if_modified_since\\t$sent_http_content_encoding\\t"
            "$connection\\t$server_protocol\";\n"
         << "  access_log " << st << "/access.log kestrun;\n"
         << "  client_body_temp_path " << st << "/temp/body;\n"
         << "  proxy_temp_path " << st << "/temp/proxy;\n"
         << "  fastcgi_temp_path " << st << "/temp/fastcgi;\n"
         << "  uwsgi_temp_path " << st << "/temp/uwsgi;\n"
         << "  scgi_temp_path " << st << "/temp/scgi;\n"
         << "  gzip " << (options_.gzip ? "on" : "off") << ";\n"
         << "  gzip_types text/plain application/octet-stream;\n"
         << "  gzip_min_length 64;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << httpsPort_ << (options_.http2 ? " ssl http2;\n" : " ssl;\n")
         << "    ssl_certificate " << HostPath(pki.serverCert) << ";\n"
         << "    ssl_certificate_key " << HostPath(pki.serverKey) << ";\n"
         << "    root " << HostPath(options_.root) << ";\n"
         << "    location / { if (-f " << st << "/always304/https$uri) { return 304; } }\n"
         << "  }\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << httpPort_ << ";\n"
         << "    root " << HostPath(options_.root) << ";\n"
         << "    location / { if (-f " << st << "/always304/http$uri) { return 304; } }\n"
         << "  }\n"
         << "}\n";
    WriteFile(state_ / "nginx.conf", conf.str());

    process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "/usr/sbin/nginx", "-p", st, "-e", st + "/error.log", "-c", st + "/nginx.conf"});
    // Polls both ports every 25 ms, at most 200 times, and stops early if nginx exits. Either way,
    // it stops the process and throws with the error log's contents.
    for (int i = 0; i < 200; ++i) {
        if (Accepts(httpsPort_) && Accepts(httpPort_)) return;
        if (!process_->Running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    process_->Stop();
    process_.reset();
    std::string log;
    // The error log may not exist yet, and then the message carries an empty log.
    try {
        log = ReadFile(state_ / "error.log");
    } catch (...) {
    }
    throw std::runtime_error("nginx did not start: " + log);
}

std::string TestNginx::httpsHostPort() const { return "127.0.0.1:" + std::to_string(httpsPort_); }
std::string TestNginx::httpHostPort() const { return "127.0.0.1:" + std::to_string(httpPort_); }

void TestNginx::SetAlways304(bool https, const std::string& uriPath, bool on) {
    // uriPath must start with "/", which substr(1) drops. (true, "/a/b.zip") gives
    // always304/https/a/b.zip, matching "https$uri" in the config because $uri starts with "/".
    const fs::path flag = state_ / "always304" / (https ? "https" : "http") / uriPath.substr(1);
    if (on) {
        WriteFile(flag, "");
    } else {
        std::error_code ec;
        fs::remove(flag, ec);
    }
}

// Reads the whole access log but parses only from logOffset_, so entries before the last ClearLog
// are skipped. std::min covers a log shorter than the offset. A missing log gives an empty list,
// and a line without exactly eleven fields throws.
std::vector<TestNginx::Entry> TestNginx::Log() const {
    std::string all;
    try {
        all = ReadFile(state_ / "access.log");
    } catch (...) {
        return {};
    }
    std::vector<Entry> out;
    std::istringstream lines(all.substr(std::min(logOffset_, all.size())));
    std::string line;
    while (std::getline(lines, line)) {
        auto f = SplitTabs(line);
        if (f.size() != 11) throw std::runtime_error("access log line: " + line);
        Entry e;
        e.https = f[0] == "https";
        e.uri = f[1];
        e.status = std::stoi(f[2]);
        e.bytesSent = std::stoll(f[3]);
        e.bodyBytes = std::stoll(f[4]);
        e.acceptEncoding = f[5];
        e.ifNoneMatch = f[6];
        e.ifModifiedSince = f[7];
        e.contentEncoding = f[8];
        e.connection = std::stoll(f[9]);
        e.protocol = f[10];
        out.push_back(e);
    }
    return out;
}

// Records the current size instead of truncating the file nginx keeps writing. A missing log sets
// the offset to 0.
void TestNginx::ClearLog() {
    try {
        logOffset_ = ReadFile(state_ / "access.log").size();
    } catch (...) {
        logOffset_ = 0;
    }
}

}  // namespace kestrun::test
