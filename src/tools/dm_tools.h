// dm_tools.h -- TdmTools, the transfer toolkit module: HTTP download, helpers, publishing, FTP.
// Its methods are spread over one file per responsibility (http_download.cpp, helpers.cpp,
// build_update.cpp, ftp_transfer.cpp, publish.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui_handover.h"
#include "tools/tls_settings.h"

namespace kestrun {

class THttpClient;
class TFtpClient;
class TTcpClient;
class TSigningKey;
class TPackageFetcher;
class TPackagePacker;
class StagedFile;

using THTTPStatusCallback = std::function<void(std::int64_t aCount)>;
using THTTPStatusMaxCallback = std::function<void(std::int64_t aMax)>;
using TLogEvent = std::function<void(const std::string& MsgText, std::int32_t FileNo, std::int32_t FileCount)>;

// What a downloaded file must be before it may replace the installed one.
struct ExpectedContent {
    std::string md5;  // 32 upper-case hexadecimal digits
    std::int64_t size = 0;
};

class TdmTools {
public:
    explicit TdmTools(platform::UiHandover& ui);
    ~TdmTools();
    TdmTools(const TdmTools&) = delete;
    TdmTools& operator=(const TdmTools&) = delete;

    // Applied to IdHTTP1 and IdFTP1 (certificate rules of the configuration).
    void SetTlsSettings(const TlsSettings& tls);
    const TlsSettings& tlsSettings() const { return tls_; }

    // ---- HTTP download and unpacking ----
    // Fetches aURL; unpacks it as a ZIP archive into aFile's folder, or stores the body as aFile.
    // With `expected`, the new aFile must match it before it replaces the old one; with
    // `expected` or onlyTarget, only aFile's entry is unpacked, and an archive without it fails.
    // Errors are shown through the hand-over and give false.
    bool DownloadFileViaHTTP(const std::string& aURL, const std::string& aFile, bool doUnzip,
                             const std::optional<ExpectedContent>& expected = std::nullopt,
                             bool onlyTarget = false);
    // Installs request i of `fetcher` (a package downloaded ahead) as DownloadFileViaHTTP does with
    // unpacking and `expected`: errors are shown through the hand-over and give false.
    bool InstallFetchedPackage(TPackageFetcher& fetcher, std::size_t i, const std::string& aFile,
                               const ExpectedContent& expected);
    // Stores request i of `fetcher` (a plain file) as aFile, as DownloadFileViaHTTP does without
    // unpacking: errors are shown through the hand-over and give false.
    bool InstallFetchedFile(TPackageFetcher& fetcher, std::size_t i, const std::string& aFile);
    // The address as the server sees it: "/" separators and the path percent-encoded.
    static std::string RequestAddress(const std::string& aURL);
    bool HttpDisconnect();
    // Removes the temporary files that an interrupted download left in `folder` (a process
    // killed mid-transfer cannot remove them itself).
    static void RemoveLeftoverDownloads(const std::string& folder);

    // Work events of IdHTTP1, forwarding to the two status callbacks.
    void IdHTTP1WorkBegin(std::int64_t AWorkCountMax);
    void IdHTTP1Work(std::int64_t AWorkCount);
    void IdHTTP1WorkEnd();

    THTTPStatusCallback fHTTPStatusCallback;
    THTTPStatusMaxCallback fHTTPStatusCallbackMax;

    // ---- connectivity, hashing, path helpers ----
    bool CheckInternet();
    bool IsIdeRunning();
    std::string GetMD5HashFromFile(const std::string& FileName);
    static std::string ChangeBackslashToSlash(const std::string& aFile);
    static std::string RemoveLastDelimiter(const std::string& aPath, char aDelimiter);
    static std::string RemoveFirstDelimiter(const std::string& aPath, char aDelimiter);
    static std::string AddLastDelimiter(const std::string& aPath, char aDelimiter);
    std::int64_t GetSizeOfFile(const std::string& aPath);
    void LogEvent(const std::string& MsgText, std::int32_t FileNo, std::int32_t FileCount);

    TLogEvent OnLogEvent;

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
    std::unique_ptr<THttpClient> IdHTTP1;
    std::unique_ptr<TFtpClient> IdFTP1;
    std::unique_ptr<TTcpClient> IdTCPClient1;

    // Cancels a running transfer at its next progress report (application shutdown).
    void RequestCancel() { cancel_ = true; }
    bool CancelRequested() const { return cancel_; }

    platform::UiHandover& ui() { return ui_; }

private:
    // Unpacks or stores a downloaded body; shows an error and gives false.
    bool InstallBody(StagedFile& body, const std::string& url, const std::string& aFile, bool doUnzip,
                     const std::optional<ExpectedContent>& expected, bool onlyTarget);

    platform::UiHandover& ui_;
    TlsSettings tls_;
    std::atomic<bool> cancel_{false};
    std::string packageFolder_;  // temporary folder of the current publication's packages
    // Packs the current publication's packages ahead of the uploads in PublishFile.
    std::unique_ptr<TPackagePacker> packer_;
    void StartPacking(const std::vector<std::string>& fileList, const std::vector<std::int32_t>& indices,
                      const std::string& masterFolder);
};

}  // namespace kestrun
