// tcp_client.h -- TTcpClient: a plain TCP connect for the connectivity check.
#pragma once

#include <string>

#include "platform/tcp.h"

namespace kestrun {

class TTcpClient {
public:
    std::string Host;
    int Port = 0;
    int ConnectTimeout = 0;  // ms
    int ReadTimeout = -1;    // ms, -1: none

    // Opens the connection; throws kestrun::Error on failure.
    void Connect();
    void Disconnect();
    ~TTcpClient();

private:
    platform::TcpConnection connection_;
};

}  // namespace kestrun
