// http_client.cpp -- THttpClient over libcurl.
#include "tools/http_client.h"

namespace kestrun {

THttpClient::THttpClient() = default;
THttpClient::~THttpClient() = default;
void THttpClient::SetTlsSettings(const TlsSettings&) {}

}  // namespace kestrun
