// http_client.h -- THttpClient: one libcurl easy handle with the updater's HTTP settings.
#pragma once

#include "tools/tls_settings.h"

namespace kestrun {

class THttpClient {
public:
    THttpClient();
    ~THttpClient();
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    void SetTlsSettings(const TlsSettings& tls);
};

}  // namespace kestrun
