// vsftpd_fixture.h -- Debian's vsftpd on 127.0.0.1 for a test: plain FTP, an anonymous user that may
// write below a fresh folder, stopped with the object. Needs root, as vsftpd does.
#pragma once

#include <memory>
#include <string>

#include "test_support.h"

namespace kestrun::test {

class TestVsftpd {
public:
    TestVsftpd();
    ~TestVsftpd();
    TestVsftpd(const TestVsftpd&) = delete;
    TestVsftpd& operator=(const TestVsftpd&) = delete;

    int port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    // The anonymous user's "/": vsftpd refuses a root its user may write, so the user writes below
    // "/pub" (WritableRoot()).
    const fs::path& root() const { return root_; }
    fs::path WritableRoot() const { return root_ / "pub"; }
    static std::string user() { return "anonymous"; }
    static std::string password() { return "publisher@example.org"; }

    // Makes a folder below "/pub" that the anonymous user owns.
    void MakeFolder(const std::string& rel) const;

    void Stop();

private:
    TempDir state_;
    fs::path root_;
    std::unique_ptr<BackgroundProcess> process_;
    int port_ = 0;
};

}  // namespace kestrun::test
