// tcp_windows.cpp -- TcpConnection over a Winsock socket, with a bounded connect.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <mutex>

#include "platform/tcp.h"
#include "platform/win32.h"

namespace kestrun::platform {

namespace {

// Winsock is started once for the life of the process (curl starts it too; the counts add up).
bool WinsockStarted() {
    // The function-local static runs WSAStartup once, thread-safely, and caches the outcome. A
    // failed start is not retried, and no matching WSACleanup is made.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Connects s to addr, waiting at most timeoutMs (0: no limit of our own). 0, else a Winsock error.
int ConnectWithin(SOCKET s, const sockaddr* addr, int len, int timeoutMs) {
    // Non-blocking mode makes connect return WSAEWOULDBLOCK at once, so WSAPoll can bound the
    // wait. Blocking mode is switched back on only after success.
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    if (::connect(s, addr, len) != 0) {
        const int err = ::WSAGetLastError();
        if (err != WSAEWOULDBLOCK) return err;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // As on POSIX, a timeoutMs of 0 or below polls with -1, waiting until the attempt
            // resolves.
            INT wait = -1;
            if (timeoutMs > 0) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                // The time left is recomputed each pass, so the total wait never exceeds
                // timeoutMs.
                if (left.count() <= 0) return WSAETIMEDOUT;
                wait = static_cast<INT>(left.count());
            }
            WSAPOLLFD p{};
            p.fd = s;
            // POLLWRNORM wakes the poll when the connect has finished. A failed attempt wakes it
            // too, and SO_ERROR below tells the two apart.
            p.events = POLLWRNORM;
            const int n = ::WSAPoll(&p, 1, wait);
            // Unlike the POSIX loop, there is no retry here: any poll error is returned as it is.
            if (n == SOCKET_ERROR) return ::WSAGetLastError();
            if (n == 0) return WSAETIMEDOUT;
            break;
        }
        int soErr = 0;
        int soLen = sizeof soErr;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &soLen) != 0)
            return ::WSAGetLastError();
        // The value of SO_ERROR is itself a Winsock code, such as WSAECONNREFUSED, and is returned
        // as the failure.
        if (soErr != 0) return soErr;
    }
    u_long blocking = 0;
    ::ioctlsocket(s, FIONBIO, &blocking);
    return 0;
}

}  // namespace

std::string TcpConnection::Connect(const std::string& host, int port, int connectTimeoutMs, int readTimeoutMs) {
    Close();
    // Winsock has to be started before any resolver or socket call below.
    if (!WinsockStarted()) return WindowsErrorText(static_cast<DWORD>(::WSAGetLastError()));
    ADDRINFOW hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* found = nullptr;
    const std::wstring service = std::to_wstring(port);
    // The wide resolver needs host in UTF-16. A non-zero result is a Winsock error code, which is
    // shown through WindowsErrorText.
    const int gai = ::GetAddrInfoW(WideFromUtf8(host).c_str(), service.c_str(), &hints, &found);
    if (gai != 0) return WindowsErrorText(static_cast<DWORD>(gai));
    int lastErr = 0;
    for (ADDRINFOW* ai = found; ai; ai = ai->ai_next) {
        // WSA_FLAG_NO_HANDLE_INHERIT: programs started later do not get the socket.
        SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            lastErr = ::WSAGetLastError();
            continue;
        }
        // Each resolved address is tried in order. lastErr keeps the latest failure for the
        // message at the end.
        lastErr = ConnectWithin(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen), connectTimeoutMs);
        if (lastErr == 0) {
            if (readTimeoutMs >= 0) {
                // Unlike the timeval on POSIX, Winsock's SO_RCVTIMEO takes milliseconds as a
                // DWORD, so readTimeoutMs goes in unchanged. A 0 means no limit.
                const DWORD ms = static_cast<DWORD>(readTimeoutMs);
                ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
            }
            // The SOCKET is held as an intptr_t. Close and CloseSocketHandle cast it back.
            handle_ = static_cast<std::intptr_t>(s);
            break;
        }
        ::closesocket(s);
    }
    ::FreeAddrInfoW(found);
    // If no address came back, lastErr is still 0 and the message is that of WSAECONNREFUSED.
    if (!IsOpen()) return WindowsErrorText(static_cast<DWORD>(lastErr ? lastErr : WSAECONNREFUSED));
    return {};
}

void TcpConnection::Close() {
    // IsOpen prevents a double close. Resetting handle_ makes a later Close or the destructor do
    // nothing.
    if (IsOpen()) {
        ::closesocket(static_cast<SOCKET>(handle_));
        handle_ = kNoHandle;
    }
}

TcpConnection::~TcpConnection() { Close(); }

std::string ReadPendingText(std::intptr_t socket, std::size_t max, std::chrono::milliseconds wait) {
    const auto sock = static_cast<SOCKET>(socket);
    WSAPOLLFD p{sock, POLLRDNORM, 0};
    std::string text;
    char buf[2048];
    // This is the same loop as on POSIX: it stops at a newline, at close or error, on a timeout,
    // or once max is reached. max is checked only before each recv.
    while (text.size() < max && ::WSAPoll(&p, 1, static_cast<INT>(wait.count())) > 0) {
        // recv returns 0 on an orderly close and SOCKET_ERROR (-1) on failure, and both end the
        // read.
        const int got = ::recv(sock, buf, static_cast<int>(sizeof buf), 0);
        if (got <= 0) break;
        text.append(buf, static_cast<std::size_t>(got));
        if (text.find('\n') != std::string::npos) break;
    }
    return text;
}

std::error_condition SocketErrorCondition(long osError) {
    // Winsock codes are not errno values, so the common connect failures are mapped to std::errc
    // by hand. This keeps comparisons such as == std::errc::timed_out true on both platforms.
    switch (osError) {
        case WSAECONNREFUSED: return std::errc::connection_refused;
        case WSAENETUNREACH: return std::errc::network_unreachable;
        case WSAEHOSTUNREACH: return std::errc::host_unreachable;
        case WSAETIMEDOUT: return std::errc::timed_out;
        case WSAECONNRESET: return std::errc::connection_reset;
        // Any other code keeps whatever the system category makes of it.
        default: return std::system_category().default_error_condition(static_cast<int>(osError));
    }
}

int CloseSocketHandle(std::intptr_t socket) { return ::closesocket(static_cast<SOCKET>(socket)) == 0 ? 0 : -1; }

}  // namespace kestrun::platform
