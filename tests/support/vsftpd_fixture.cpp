// vsftpd_fixture.cpp -- starting, reading and stopping a private vsftpd for a test.
#include "vsftpd_fixture.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <sstream>
#include <stdexcept>
#include <thread>

#include "http_fixture.h"

namespace kestrun::test {

namespace {

const char* const kVsftpd = "/usr/sbin/vsftpd";
const char* const kServerUser = "ftp";

}  // namespace

#ifdef _WIN32
// Under wine the questions go to the Linux side, where vsftpd runs.
std::string TestVsftpd::Unavailable() {
    static const std::string why = [] {
        ProcessResult id = RunProcess({"/usr/bin/id", "-u"});
        if (id.exitCode != 0 || id.out != "0\n")
            return std::string("vsftpd needs root (it locks each session into its folder and changes the user)");
        if (RunProcess({"/usr/bin/test", "-x", kVsftpd}).exitCode != 0)
            return std::string(kVsftpd) + " is missing (scripts/install-deps installs vsftpd)";
        if (RunProcess({"/usr/bin/id", kServerUser}).exitCode != 0)
            return std::string("no user \"") + kServerUser + "\" (the vsftpd package makes it)";
        return std::string();
    }();
    return why;
}
#else
std::string TestVsftpd::Unavailable() {
    if (::geteuid() != 0) return "vsftpd needs root (it locks each session into its folder and changes the user)";
    if (!fs::exists(kVsftpd)) return std::string(kVsftpd) + " is missing (scripts/install-deps installs vsftpd)";
    if (!::getpwnam(kServerUser)) return std::string("no user \"") + kServerUser + "\" (the vsftpd package makes it)";
    return "";
}
#endif

TestVsftpd::TestVsftpd(Options options) : options_(options) {
    const std::string why = Unavailable();
    if (!why.empty()) throw std::runtime_error(why);
    // The root stays the test's: vsftpd refuses an anonymous root that its user may write.
    home_ = state_ / "home";
    fs::create_directories(home_);
    fs::permissions(home_, fs::perms(0755));
    // vsftpd parks the session before login in a folder that nobody may write.
    fs::create_directories(state_ / "empty");
    fs::permissions(state_ / "empty", fs::perms(0755));
    for (int attempt = 0;; ++attempt) {
        try {
            Start();
            return;
        } catch (const std::exception&) {
            if (attempt == 4) throw;
        }
    }
}

TestVsftpd::~TestVsftpd() { Stop(); }

void TestVsftpd::Stop() {
    if (process_) process_->Stop();
    process_.reset();
}

void TestVsftpd::MakeFolder(const std::string& rel) {
#ifdef _WIN32
    fs::path folder = home_;
    for (const auto& part : fs::path(rel)) {
        if (part.empty() || part == "/" || part == "\\") continue;
        folder /= part;
        if (fs::exists(folder)) continue;
        fs::create_directory(folder);
        if (RunProcess({"/bin/chown", std::string(kServerUser) + ":" + kServerUser, HostPath(folder)}).exitCode != 0)
            throw std::runtime_error("chown " + HostPath(folder));
    }
#else
    const passwd* pw = ::getpwnam(kServerUser);
    if (!pw) throw std::runtime_error(std::string("no system user ") + kServerUser);
    fs::path folder = home_;
    for (const auto& part : fs::path(rel)) {
        if (part.empty()) continue;
        folder /= part;
        if (fs::exists(folder)) continue;
        fs::create_directory(folder);
        if (::chown(folder.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown " + folder.string());
    }
#endif
}

std::string TestVsftpd::Log() const {
    try {
        return ReadFile(state_ / "vsftpd.log");
    } catch (...) {
        return "";
    }
}

void TestVsftpd::Start() {
    port_ = FreePort();
    std::ostringstream conf;
    conf << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << port_ << "\nbackground=NO\n"
         << "anonymous_enable=YES\nlocal_enable=NO\nno_anon_password=YES\n"
         << "anon_root=" << HostPath(home_) << "\nftp_username=" << kServerUser << "\n"
         << "write_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
         << "anon_umask=022\n"
         << "secure_chroot_dir=" << HostPath(state_ / "empty") << "\n"
         << "pasv_enable=YES\npasv_address=127.0.0.1\n"
         // Its system-call filter fails in some containers; the test does not need it.
         << "seccomp_sandbox=NO\n"
         << "xferlog_enable=YES\nlog_ftp_protocol=YES\nvsftpd_log_file=" << HostPath(state_ / "vsftpd.log") << "\n";
    if (options_.tls) {
        const TestPki& pki = TestPki::Get();
        conf << "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
             << "rsa_cert_file=" << HostPath(pki.serverCert) << "\nrsa_private_key_file=" << HostPath(pki.serverKey) << "\n"
             // Debian's default; said here since the tests rely on it.
             << "require_ssl_reuse=YES\n"
             // Debian's default is one RSA cipher, none for the test's EC key below TLS 1.3.
             << "ssl_ciphers=HIGH\n"
             << "debug_ssl=YES\n";
    } else {
        conf << "ssl_enable=NO\n";
    }
    WriteFile(state_ / "vsftpd.conf", conf.str());

    // Its start-up errors ("500 OOPS: ...") go to standard error, kept in a file for the message.
    const std::string errors = HostPath(state_ / "stderr.log");
    process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "/bin/sh", "-c", "exec \"$0\" \"$1\" 2>\"$2\"", kVsftpd, HostPath(state_ / "vsftpd.conf"), errors});
    for (int i = 0; i < 200; ++i) {
        if (Accepts(port_)) return;
        if (!process_->Running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    Stop();
    std::string text;
    try {
        text = ReadFile(state_ / "stderr.log");
    } catch (...) {
    }
    throw std::runtime_error("vsftpd did not start: " + text);
}

}  // namespace kestrun::test
