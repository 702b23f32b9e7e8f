// tcp_client.cpp -- TTcpClient over the platform's TCP connection, with a bounded connect.
#include "tools/tcp_client.h"

#include "platform/error.h"

namespace kestrun {

namespace {

[[noreturn]] void Fail(const TTcpClient& c, const std::string& why) {
    throw Error("Keine Verbindung zu " + c.Host + ":" + std::to_string(c.Port) + ": " + why);
}

}  // namespace

void TTcpClient::Connect() {
    Disconnect();
    if (Port <= 0 || Port > 65535) Fail(*this, "ungültiger Port");
    const std::string why = connection_.Connect(Host, Port, ConnectTimeout, ReadTimeout);
    if (!why.empty()) Fail(*this, why);
}

void TTcpClient::Disconnect() { connection_.Close(); }

TTcpClient::~TTcpClient() { Disconnect(); }

}  // namespace kestrun
