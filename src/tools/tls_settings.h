// tls_settings.h -- how the HTTP and FTP clients trust servers.
#pragma once

#include <string>

namespace kestrun {

// Certificates are always verified and host names always checked; TLS 1.2 or newer.
// caFile, when set, names a PEM file of certificates trusted instead of the system store.
struct TlsSettings {
    std::string caFile;
};

}  // namespace kestrun
