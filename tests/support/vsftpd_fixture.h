// vsftpd_fixture.h -- Debian's vsftpd on 127.0.0.1 for the publishing tests: anonymous uploads, plain or explicit TLS.
#pragma once

#include <memory>
#include <string>

#include "test_support.h"

namespace kestrun::test {

// vsftpd with a configuration of its own, stopped with the object. The anonymous user logs in
// without a password, is locked into home() and writes below it as the system user "ftp". TLS keeps
// the server's defaults that matter to a client: TLS 1.3 offered and data connections required
// to resume the control connection's session (require_ssl_reuse=YES).
class TestVsftpd {
public:
    struct Options {
        bool tls = false;  // explicit TLS with TestPki's certificate, required for login and data
    };

    // Why vsftpd cannot run here, or "" when it can: it needs root (chroot, change of user),
    // its program and the user "ftp" that its package makes.
    static std::string Unavailable();

    explicit TestVsftpd(Options options);
    ~TestVsftpd();
    TestVsftpd(const TestVsftpd&) = delete;
    TestVsftpd& operator=(const TestVsftpd&) = delete;

    int port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    const fs::path& home() const { return home_; }  // the anonymous user's "/", which it may not write
    static std::string user() { return "anonymous"; }

    // Makes the folders of `rel` below home() that are missing, each writable by the server.
    void MakeFolder(const std::string& rel);
    // vsftpd's own log: connections, commands and replies, each transfer ("OK UPLOAD", "FAIL
    // UPLOAD") and, with TLS, each connection's protocol ("SSL version: TLSv1.3, ..., reused").
    std::string Log() const;

    void Stop();

private:
    void Start();

    Options options_;
    TempDir state_;
    fs::path home_;
    std::unique_ptr<BackgroundProcess> process_;
    int port_ = 0;
};

}  // namespace kestrun::test
