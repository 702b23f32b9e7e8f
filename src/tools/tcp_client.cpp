// tcp_client.cpp -- TTcpClient over a plain socket.
#include "tools/tcp_client.h"

namespace kestrun {

void TTcpClient::Connect() {}
void TTcpClient::Disconnect() {}
TTcpClient::~TTcpClient() = default;

}  // namespace kestrun
