// tcp_client.h -- TTcpClient: a plain TCP connect for the connectivity check.
#pragma once

#include <string>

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
    int fd_ = -1;
};

}  // namespace kestrun
