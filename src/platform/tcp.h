// tcp.h -- a plain TCP connection, opened with a bounded wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace kestrun::platform {

class TcpConnection {
public:
    TcpConnection() = default;
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Connects to `host` (a name or an IPv4 address) at `port` over IPv4, trying each address
    // the name resolves to, and waits at most connectTimeoutMs for each (0: no limit of our own).
    // With readTimeoutMs >= 0 a read waits at most that long. An open connection is closed first.
    // Returns the empty text when connected, else why not, in the system's words.
    std::string Connect(const std::string& host, int port, int connectTimeoutMs, int readTimeoutMs);
    void Close();
    bool IsOpen() const { return handle_ != kNoHandle; }

private:
    static constexpr std::intptr_t kNoHandle = -1;
    std::intptr_t handle_ = kNoHandle;  // a descriptor on POSIX, a SOCKET on Windows
};

// For a socket that another library opened (a descriptor on POSIX, a SOCKET on Windows): what
// the peer has sent or sends within `wait`, up to `max` bytes or the first line break.
std::string ReadPendingText(std::intptr_t socket, std::size_t max, std::chrono::milliseconds wait);
// What a socket call's system error number (errno, or a Winsock code) says went wrong, as a
// portable condition (connection refused, network unreachable, ...).
std::error_condition SocketErrorCondition(long osError);

// Closes such a socket; 0 when closed, else -1.
int CloseSocketHandle(std::intptr_t socket);

}  // namespace kestrun::platform
