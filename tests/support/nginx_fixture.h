// nginx_fixture.h -- Debian's nginx on 127.0.0.1: HTTPS with the test's certificate and plain HTTP
// over one folder, gzip on, an access log the tests read, and a per-path "304" switch.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace kestrun::test {

class TestNginx {
public:
    struct Options {
        std::string root;  // the folder both servers serve
        bool gzip = true;  // gzip for text/plain (".inf", ".md5", ".txt") and the default type
        bool http2 = false;  // the HTTPS server offers HTTP/2 (ALPN "h2")
    };

    // One line of the access log.
    struct Entry {
        bool https = false;
        std::string uri;  // as requested
        int status = 0;
        long long bytesSent = 0;  // everything nginx wrote for the reply, headers included
        long long bodyBytes = 0;  // the body as sent (coded when compressed)
        std::string acceptEncoding, ifNoneMatch, ifModifiedSince, contentEncoding;
        long long connection = 0;  // nginx's serial number of the connection
        std::string protocol;      // "HTTP/1.1", "HTTP/2.0"
    };

    explicit TestNginx(Options options);
    ~TestNginx();
    TestNginx(const TestNginx&) = delete;
    TestNginx& operator=(const TestNginx&) = delete;

    std::string httpsHostPort() const;  // "127.0.0.1:PORT"
    std::string httpHostPort() const;

    // Makes the server answer every request for this path with 304, asked or not (a broken
    // cache or server in front of the files); false restores normal service.
    void SetAlways304(bool https, const std::string& uriPath, bool on);

    std::vector<Entry> Log() const;  // the requests since the last ClearLog
    void ClearLog();

private:
    void Start();

    Options options_;
    TempDir state_;
    std::unique_ptr<BackgroundProcess> process_;
    int httpsPort_ = 0;
    int httpPort_ = 0;
    std::size_t logOffset_ = 0;
};

}  // namespace kestrun::test
