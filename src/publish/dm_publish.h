// dm_publish.h -- TdmPublish, the publishing half of the toolkit: building an update from a master
// folder, the FTP transfer and the publication. Only the publisher links it; the client programs
// carry the transfer half (TdmTools) alone. Its methods are spread over one file per
// responsibility (build_update.cpp, ftp_transfer.cpp, publish.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/dm_tools.h"
#include "tools/tls_settings.h"

namespace kestrun {

class TFtpClient;
class TSigningKey;
class TPackagePacker;
class TRemoteStage;
struct PackedContent;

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
    // Without withMd5 the lines carry an empty MD5 field, which the packing fills in (see
    // PublishFile): a full publication then reads each file once.
    bool BuildFileList(const std::string& masterFolder, std::vector<std::string>& fileList, bool withMd5 = true);
    bool FindFiles(const std::string& startFolder, const std::string& mask, std::vector<std::string>& list,
                   bool recurse, bool namesOnly);
    // Writes the one-entry package of aFile into packageFolder; returns its path or "", and in
    // `content` the MD5 and size of the bytes it holds. Safe on several threads at once for
    // different files; `cancel` (or a cancelled publication) stops a write in progress.
    std::string ZipFile(const std::string& aFile, const std::string& packageFolder,
                        const std::atomic<bool>* cancel = nullptr, PackedContent* content = nullptr);

    // ---- FTP transfer ----
    bool FTPConnect(const std::string& Host, const std::string& Port, const std::string& User,
                    const std::string& Passwort);
    bool FTPDisConnect();
    // remoteName: the name on the server, when not the local file's own.
    bool UploadFile(const std::string& masterFolder, const std::string& ftpRoot, const std::string& localFile,
                    const std::string& remoteName = "");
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

    // With a key, every publication signs its manifest ("Update.inf.sig", put in place before it).
    std::shared_ptr<const TSigningKey> fSigningKey;
    // Uploads the signature of these manifest bytes under its temporary name; its sequence
    // number follows the one the server held before the publication began.
    void UploadSignature(const std::string& manifestBytes, const std::string& ftpRoot);

    // How many times the host was asked to stop (Ctrl+C, a termination request), polled at every
    // safe point; empty: never. A publication stops at the first request and cleans up; while
    // it cleans up, only a further request stops that; once its files are being put in place it
    // finishes.
    std::function<int()> CancelRequests;
    bool StopRequested() const;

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

    // ---- the current publication ----
    // The server's state before it changes: its manifest, that manifest's time, the
    // signature's sequence and bytes; and it removes what an interrupted publication left.
    void ReadServerState(const std::string& masterFolder, const std::string& ftpRoot, bool full);
    // Plans the packages of `indices` and the three files after them, and writes the journal.
    void Stage(const std::vector<std::string>& fileList, const std::vector<std::int32_t>& indices, bool mayReplace);
    void LogTypeChanges(const std::vector<std::string>& fileList);
    void ResetPublication();
    const std::vector<std::string>* fileList_ = nullptr;
    std::vector<std::string> serverLines_;             // the server's manifest before
    std::map<std::string, std::string> serverMd5_;      // its paths and MD5s
    std::string oldManifestTime_;                      // its MDTM, "" when none
    std::uint64_t previousSequence_ = 0;               // of the server's signature
    std::optional<std::string> oldSignature_;          // its bytes
    std::unique_ptr<TRemoteStage> stage_;
    std::map<std::int32_t, std::size_t> itemOf_;       // file index -> stage item
    std::map<std::int32_t, std::string> packedLines_;  // lines made from the packed bytes
    std::vector<std::int32_t> fileOfItem_;              // stage item -> file index, packages only
    std::size_t signatureItem_ = 0, manifestItem_ = 0, checksumItem_ = 0;
    bool serverCleared_ = false;                       // the delete address was asked
    bool inForce_ = false;                             // the new manifest has taken its place
    std::atomic<bool> committing_{false};
    std::atomic<int> cancelsHandled_{0};
};

}  // namespace kestrun
