// dm_tools.cpp -- TdmTools: construction of the module and its components.
#include "tools/dm_tools.h"

#include "tools/http_client.h"
#include "tools/tcp_client.h"

namespace kestrun {

// The lambdas capture this; the clients they are set on are owned members, destroyed with this
// module. OnHttpAnswer is tested on each answer, so a host may set it after construction.
TdmTools::TdmTools() : IdHTTP1(std::make_unique<THttpClient>()), IdTCPClient1(std::make_unique<TTcpClient>()) {
    IdHTTP1->OnWorkBegin = [this](std::int64_t max) { IdHTTP1WorkBegin(max); };
    IdHTTP1->OnWork = [this](std::int64_t count) { IdHTTP1Work(count); };
    IdHTTP1->OnWorkEnd = [this] { IdHTTP1WorkEnd(); };
    // A transfer polls CancelRequested, so RequestCancel stops it at its next check.
    IdHTTP1->IsCancelled = [this] { return CancelRequested(); };
    IdHTTP1->OnAnswer = [this](const std::string& url, const std::string& answer) {
        if (OnHttpAnswer) OnHttpAnswer(url, answer);
    };
}

TdmTools::~TdmTools() = default;

void TdmTools::SetTlsSettings(const TlsSettings& tls) {
    // Kept for tlsSettings(); THttpClient itself drops its connection only when the CA file
    // differs.
    tls_ = tls;
    IdHTTP1->SetTlsSettings(tls);
}

}  // namespace kestrun
