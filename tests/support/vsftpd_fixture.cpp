// vsftpd_fixture.cpp -- starting and stopping a private vsftpd for a test.
#include "vsftpd_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <thread>

namespace kestrun::test {

namespace {

int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

bool Accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

void GiveToFtpUser(const fs::path& path) {
    const passwd* ftp = ::getpwnam("ftp");
    if (!ftp || ::chown(path.c_str(), ftp->pw_uid, ftp->pw_gid) != 0)
        throw std::runtime_error("cannot hand " + path.string() + " to the user ftp");
}

}  // namespace

TestVsftpd::TestVsftpd() {
    if (::geteuid() != 0) throw std::runtime_error("vsftpd needs root");
    root_ = state_ / "root";
    fs::create_directories(root_ / "pub");
    fs::create_directories(state_ / "empty");
    fs::permissions(state_.path(), fs::perms(0755));
    fs::permissions(root_, fs::perms(0755));
    GiveToFtpUser(root_ / "pub");
    // Passive ports below the range the system hands out for outgoing connections.
    std::mt19937 gen(std::random_device{}());
    const int pasvBase = 20000 + static_cast<int>(gen() % 9900);
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreePort();
        WriteFile(state_ / "vsftpd.conf",
                  "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port_) +
                      "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nanon_root=" + root_.string() +
                      "\nno_anon_password=YES\nwrite_enable=YES\nanon_upload_enable=YES\n"
                      "anon_mkdir_write_enable=YES\nanon_other_write_enable=YES\nanon_umask=022\n"
                      "xferlog_enable=YES\nlog_ftp_protocol=YES\nvsftpd_log_file=" +
                      (state_ / "vsftpd.log").string() + "\nsecure_chroot_dir=" + (state_ / "empty").string() +
                      "\npasv_enable=YES\npasv_address=127.0.0.1\npasv_min_port=" + std::to_string(pasvBase) +
                      "\npasv_max_port=" + std::to_string(pasvBase + 99) + "\nseccomp_sandbox=NO\n");
        process_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{"/usr/sbin/vsftpd", (state_ / "vsftpd.conf").string()});
        for (int i = 0; i < 100; ++i) {
            if (Accepts(port_)) return;
            if (!process_->Running()) break;  // the port was taken after all
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        process_.reset();
    }
    throw std::runtime_error("vsftpd did not start");
}

TestVsftpd::~TestVsftpd() { Stop(); }

void TestVsftpd::MakeFolder(const std::string& rel) const {
    fs::path at = WritableRoot();
    for (const auto& part : fs::path(rel)) {
        at /= part;
        fs::create_directories(at);
        GiveToFtpUser(at);
    }
}

void TestVsftpd::Stop() {
    if (process_) process_->Stop();
    process_.reset();
}

}  // namespace kestrun::test
