// ftp_client.h -- TFtpClient: one FTP control connection driven through libcurl.
#pragma once

#include "tools/tls_settings.h"

namespace kestrun {

class TFtpClient {
public:
    TFtpClient();
    ~TFtpClient();
    TFtpClient(const TFtpClient&) = delete;
    TFtpClient& operator=(const TFtpClient&) = delete;

    void SetTlsSettings(const TlsSettings& tls);
};

}  // namespace kestrun
