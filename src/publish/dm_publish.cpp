// dm_publish.cpp -- TdmPublish: construction of the publishing half and its FTP client.
#include "publish/dm_publish.h"

#include "publish/ftp_client.h"
#include "publish/package_packer.h"
#include "publish/remote_stage.h"

namespace kestrun {

TdmPublish::TdmPublish(TdmTools& tools) : IdFTP1(std::make_unique<TFtpClient>()), tools_(tools) {}

TdmPublish::~TdmPublish() = default;

void TdmPublish::SetTlsSettings(const TlsSettings& tls) {
    tools_.SetTlsSettings(tls);
    IdFTP1->SetTlsSettings(tls);
}

}  // namespace kestrun
