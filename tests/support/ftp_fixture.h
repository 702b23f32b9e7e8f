// ftp_fixture.h -- a local FTP server (pyftpdlib) for the publishing tests, plain or with explicit TLS.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace kestrun::test {

// A python FTP server on 127.0.0.1 (port chosen by the system) with one user whose home is a
// fresh temporary folder, stopped with the object. Every command it receives is recorded.
class TestFtpServer {
public:
    struct Options {
        bool tls = false;         // offers AUTH TLS with a certificate of TestPki's CA
        bool requireTls = false;  // refuses USER/PASS and data connections without TLS
        bool noMlsd = false;      // knows LIST only (MLSD answered with 500)
        bool stallRetr = false;   // RETR opens its data connection and then sends nothing
        bool echoPass = false;    // refuses every login, echoing the password in swapped case
        std::string refuse = {};  // uploads and renames to this name are refused (553) ...
        int refuseTimes = 1;      // ... the first so many times
        int diskFullAt = 0;       // the Nth upload (from 1) meets a full disk after 64 KiB (451)
        fs::path home = {};       // serve this folder (another server's) instead of a fresh one
    };

    TestFtpServer();
    explicit TestFtpServer(Options options);
    ~TestFtpServer();
    TestFtpServer(const TestFtpServer&) = delete;
    TestFtpServer& operator=(const TestFtpServer&) = delete;

    int port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    const fs::path& home() const { return home_; }  // the user's FTP folder "/"
    static std::string user() { return "publisher"; }
    static std::string password() { return "Geheim;wort 42"; }

    // Commands received since the start or the last ClearCommands, in order ("STOR /a/b.zip").
    // The password is recorded as "PASS ******".
    std::vector<std::string> Commands() const;
    // Only the commands whose verb is `verb` (upper case), with their arguments.
    std::vector<std::string> Arguments(const std::string& verb) const;
    // Files that came to lie under a name other than the publisher's temporary ones
    // (".kestrun-*.tmp"), by an upload or a rename, as paths below the home ("/sub/a.txt.zip").
    std::vector<std::string> Stored() const { return Arguments("STORED"); }
    void ClearCommands();

    void Stop();

private:
    TempDir state_;
    fs::path home_;
    fs::path log_;
    std::unique_ptr<BackgroundProcess> process_;
    int port_ = 0;
};

}  // namespace kestrun::test
