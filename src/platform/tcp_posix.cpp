// tcp_posix.cpp -- TcpConnection over a BSD socket, with a bounded connect.
#include "platform/tcp.h"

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

namespace kestrun::platform {

namespace {

// Connects fd to addr, waiting at most timeoutMs (0: no limit of our own).
int ConnectWithin(int fd, const sockaddr* addr, socklen_t len, int timeoutMs) {
    // Non-blocking mode makes connect return at once, so poll can bound the wait. The old flags
    // are kept so that blocking mode can be restored once connected.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, addr, len);
    // A non-blocking connect reports EINPROGRESS while the handshake runs. Any other failure is
    // final, and its errno goes back to Connect, which then tries the next address.
    if (rc != 0 && errno != EINPROGRESS) return errno;
    if (rc != 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // With a timeoutMs of 0 or below, poll waits with -1, until the attempt resolves or
            // the system's own connect timeout ends it.
            int wait = -1;
            if (timeoutMs > 0) {
                // The time left is recomputed on each pass, so a poll interrupted by a signal and
                // retried does not restart the full timeout. For example, with 5000 ms and an
                // interrupt at 1200 ms, the next wait is 3800 ms.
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
        // Writability only means the attempt has finished. SO_ERROR tells whether it succeeded,
        // for example ECONNREFUSED for a closed port.
        int err = 0;
        socklen_t errLen = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) return errno;
        if (err != 0) return err;
    }
    ::fcntl(fd, F_SETFL, flags);
    return 0;
}

}  // namespace

std::string TcpConnection::Connect(const std::string& host, int port, int connectTimeoutMs, int readTimeoutMs) {
    // Closing first means a second Connect releases the earlier socket.
    Close();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // A resolver failure returns the resolver's own message, not an errno text.
    if (gai != 0) return ::gai_strerror(gai);
    int lastErr = 0;
    // Addresses are tried in the resolver's order. lastErr keeps the latest failure for the
    // message.
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        // SOCK_CLOEXEC keeps programs started later through exec from inheriting the socket.
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastErr = errno;
            continue;
        }
        lastErr = ConnectWithin(fd, ai->ai_addr, ai->ai_addrlen, connectTimeoutMs);
        if (lastErr == 0) {
            if (readTimeoutMs >= 0) {
                // For example, 2500 ms gives tv {2, 500000}: 2 s plus 500000 µs. A 0 means
                // receives block without limit; a negative value leaves the socket's default.
                timeval tv{readTimeoutMs / 1000, (readTimeoutMs % 1000) * 1000};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            }
            handle_ = fd;
            break;
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    // If no address came back, lastErr is still 0 and the message is ECONNREFUSED's text. An empty
    // string means success.
    if (!IsOpen()) return std::strerror(lastErr ? lastErr : ECONNREFUSED);
    return {};
}

void TcpConnection::Close() {
    if (IsOpen()) {
        ::close(static_cast<int>(handle_));
        handle_ = kNoHandle;
    }
}

TcpConnection::~TcpConnection() { Close(); }

std::string ReadPendingText(std::intptr_t socket, std::size_t max, std::chrono::milliseconds wait) {
    const int fd = static_cast<int>(socket);
    pollfd p{fd, POLLIN, 0};
    std::string text;
    char buf[2048];
    // Each pass waits up to wait for data. Reading stops at the first newline, at EOF or error,
    // when nothing arrives in time, or once max is reached. max is checked before each recv, so
    // with a max of 100, one 2048-byte read returns all 2048 bytes.
    while (text.size() < max && ::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) break;
        text.append(buf, static_cast<std::size_t>(got));
        if (text.find('\n') != std::string::npos) break;
    }
    return text;
}

// errno values map straight onto std::errc through the generic category.
std::error_condition SocketErrorCondition(long osError) {
    return std::generic_category().default_error_condition(static_cast<int>(osError));
}

// close's result is reduced to 0 or -1.
int CloseSocketHandle(std::intptr_t socket) { return ::close(static_cast<int>(socket)) == 0 ? 0 : -1; }

}  // namespace kestrun::platform
