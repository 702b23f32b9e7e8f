// dm_publish.h -- TdmPublish, the publishing half of the toolkit: building an update from a master
// folder, the FTP transfer and the publication. Only the publisher links it; the client programs
// carry the transfer half (TdmTools) alone. Its methods are spread over one file per
// responsibility (build_update.cpp, ftp_transfer.cpp, publish.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/dm_tools.h"
#include "tools/tls_settings.h"

namespace kestrun {

class TFtpClient;
class TSigningKey;
class TPackagePacker;

class TdmPublish {
public:
    // `tools` supplies the HTTP client for the delete address, the MD5 of files, the path helpers
    // and the log hook; it must outlive this object.
    explicit TdmPublish(TdmTools& tools);
    ~TdmPublish();
    TdmPublish(const TdmPublish&) = delete;
    TdmPublish& operator=(const TdmPublish&) = delete;

    // Applied to IdFTP1 and to the transfer half's IdHTTP1.
    void SetTlsSettings(const TlsSettings& tls);

    // ---- building an update ----
    bool BuildFileList(const std::string& masterFolder, std::vector<std::string>& fileList);
    bool FindFiles(const std::string& startFolder, const std::string& mask, std::vector<std::string>& list,
                   bool recurse, bool namesOnly);
    // Writes the one-entry package of aFile into packageFolder; returns its path or "".
    // Safe on several threads at once for different files; `cancel` stops a write in progress.
    std::string ZipFile(const std::string& aFile, const std::string& packageFolder,
                        const std::atomic<bool>* cancel = nullptr);

    // ---- FTP transfer ----
    bool FTPConnect(const std::string& Host, const std::string& Port, const std::string& User,
                    const std::string& Passwort);
    bool FTPDisConnect();
    bool UploadFile(const std::string& masterFolder, const std::string& ftpRoot, const std::string& localFile);
    bool DownloadFileViaFTP(const std::string& aRootPath, const std::string& aFTPRootPath, const std::string& aFile,
                            const std::string& aTempFolder);
    bool UnZipFile(const std::string& aFile);
    // The server must offer explicit TLS, else FTPConnect fails before the password is sent.
    bool fRequireFtpTls = false;

    // ---- uploading an update ----
    void CreateUpdate(const std::string& MasterPath, const std::string& URLDeleteRecursive, const std::string& FTPRoot,
                      const std::string& FTPHost, const std::string& FTPPort, const std::string& FTPUser,
                      const std::string& FTPPasswort, bool FullUpdate);
    void DeleteRemoteTarget(const std::string& address, int maximum);
    void UploadAllFiles(const std::vector<std::string>& fileList, const std::string& masterFolder,
                        const std::string& ftpRoot);
    void UploadChangedFiles(const std::vector<std::string>& fileList, const std::string& masterFolder,
                            const std::string& ftpRoot);
    bool PublishFile(std::int32_t i, const std::string& relPath, const std::string& masterFolder,
                     const std::string& ftpRoot);
    void UploadManifest(const std::vector<std::string>& fileList, const std::string& masterFolder,
                        const std::string& ftpRoot);

    // With a key, every publication signs its manifest ("Update.inf.sig", uploaded before it).
    std::shared_ptr<const TSigningKey> fSigningKey;
    // Uploads the signature of these manifest bytes; its sequence number follows the server's.
    void UploadSignature(const std::string& manifestBytes, const std::string& ftpRoot);

    std::int32_t FFilesCount = 0;
    std::int32_t FeffectiveTransferedFilesCount = 0;

    // ---- components ----
    std::unique_ptr<TFtpClient> IdFTP1;

    TdmTools& tools() { return tools_; }

private:
    TdmTools& tools_;
    std::string packageFolder_;  // temporary folder of the current publication's packages
    // Packs the current publication's packages ahead of the uploads in PublishFile.
    std::unique_ptr<TPackagePacker> packer_;
    void StartPacking(const std::vector<std::string>& fileList, const std::vector<std::int32_t>& indices,
                      const std::string& masterFolder);
};

}  // namespace kestrun
