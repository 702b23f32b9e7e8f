// ftp_client.cpp -- TFtpClient over libcurl.
#include "tools/ftp_client.h"

namespace kestrun {

TFtpClient::TFtpClient() = default;
TFtpClient::~TFtpClient() = default;
void TFtpClient::SetTlsSettings(const TlsSettings&) {}

}  // namespace kestrun
