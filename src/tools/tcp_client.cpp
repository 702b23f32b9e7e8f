// tcp_client.cpp -- TTcpClient over a plain IPv4 socket, with a bounded connect.
#include "tools/tcp_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/error.h"

namespace kestrun {

namespace {

[[noreturn]] void Fail(const TTcpClient& c, const std::string& why) {
    throw Error("Keine Verbindung zu " + c.Host + ":" + std::to_string(c.Port) + ": " + why);
}

// Connects fd to addr, waiting at most timeoutMs (0: no limit of our own).
int ConnectWithin(int fd, const sockaddr* addr, socklen_t len, int timeoutMs) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, addr, len);
    if (rc != 0 && errno != EINPROGRESS) return errno;
    if (rc != 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int wait = -1;
            if (timeoutMs > 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return ETIMEDOUT;
                wait = static_cast<int>(left.count());
            }
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, wait);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            if (n == 0) return ETIMEDOUT;
            break;
        }
        int err = 0;
        socklen_t errLen = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) return errno;
        if (err != 0) return err;
    }
    ::fcntl(fd, F_SETFL, flags);
    return 0;
}

}  // namespace

void TTcpClient::Connect() {
    Disconnect();
    if (Port <= 0 || Port > 65535) Fail(*this, "ungültiger Port");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string port = std::to_string(Port);
    int gai = ::getaddrinfo(Host.c_str(), port.c_str(), &hints, &found);
    if (gai != 0) Fail(*this, ::gai_strerror(gai));
    int lastErr = 0;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastErr = errno;
            continue;
        }
        lastErr = ConnectWithin(fd, ai->ai_addr, ai->ai_addrlen, ConnectTimeout);
        if (lastErr == 0) {
            if (ReadTimeout >= 0) {
                timeval tv{ReadTimeout / 1000, (ReadTimeout % 1000) * 1000};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            }
            fd_ = fd;
            break;
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) Fail(*this, std::strerror(lastErr ? lastErr : ECONNREFUSED));
}

void TTcpClient::Disconnect() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

TTcpClient::~TTcpClient() { Disconnect(); }

}  // namespace kestrun
