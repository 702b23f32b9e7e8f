// dm_tools.h -- TdmTools, the transfer toolkit module: HTTP download and unpacking, connectivity,
// hashing and path helpers. Its methods are spread over one file per responsibility
// (http_download.cpp, helpers.cpp). The publishing half is TdmPublish in src/publish.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/tls_settings.h"

namespace kestrun {

class THttpClient;
class TTcpClient;
class TPackageFetcher;
class StagedFile;

using THTTPStatusCallback = std::function<void(std::int64_t aCount)>;
using THTTPStatusMaxCallback = std::function<void(std::int64_t aMax)>;
using TLogEvent = std::function<void(const std::string& MsgText, std::int32_t FileNo, std::int32_t FileCount)>;

// What a downloaded file must be before it may replace the installed one.
struct ExpectedContent {
    std::string md5;  // 32 upper-case hexadecimal digits
    std::int64_t size = 0;
};

// A checked file, staged and not yet in place: what must run just before it replaces its
// target (moving a file in use aside), empty when nothing must.
struct TStagedPackage {
    TStagedPackage();
    ~TStagedPackage();
    TStagedPackage(TStagedPackage&&) noexcept;
    TStagedPackage& operator=(TStagedPackage&&) noexcept;

    std::unique_ptr<StagedFile> staged;
    std::string target;
    std::function<void()> beforeReplace;
};

class TdmTools {
public:
    TdmTools();
    ~TdmTools();
    TdmTools(const TdmTools&) = delete;
    TdmTools& operator=(const TdmTools&) = delete;

    // Applied to IdHTTP1 (certificate rules of the configuration).
    void SetTlsSettings(const TlsSettings& tls);
    const TlsSettings& tlsSettings() const { return tls_; }

    // ---- HTTP download and unpacking ----
    // Fetches aURL; unpacks it as a ZIP archive into aFile's folder, or stores the body as aFile.
    // With `expected`, the new aFile must match it before it replaces the old one; with
    // `expected` or onlyTarget, only aFile's entry is unpacked, and an archive without it fails.
    // True when aFile exists afterwards; a failure throws kestrun::Error naming the address.
    bool DownloadFileViaHTTP(const std::string& aURL, const std::string& aFile, bool doUnzip,
                             const std::optional<ExpectedContent>& expected = std::nullopt,
                             bool onlyTarget = false);
    // Installs request i of `fetcher` (a package downloaded ahead) as DownloadFileViaHTTP does with
    // unpacking and `expected`; a failure throws.
    bool InstallFetchedPackage(TPackageFetcher& fetcher, std::size_t i, const std::string& aFile,
                               const ExpectedContent& expected);
    // Unpacks and checks a package body (in bodyPath from bodyOffset on, fetched from url) for
    // aFile; safe on any thread. Its checked file comes back staged, still open and not flushed,
    // for TPreparedFiles::Add. `stop` ends it with kestrun::Cancelled, as a cancel does.
    TStagedPackage UnpackPackage(const std::string& bodyPath, std::int64_t bodyOffset, const std::string& url,
                                 const std::string& aFile, const ExpectedContent& expected,
                                 const std::function<bool()>& stop);
    // Stores request i of `fetcher` (a plain file) as aFile, as DownloadFileViaHTTP does without
    // unpacking; a failure throws.
    bool InstallFetchedFile(TPackageFetcher& fetcher, std::size_t i, const std::string& aFile);
    // The address as the server sees it: "/" separators and the path percent-encoded.
    static std::string RequestAddress(const std::string& aURL);
    // Closes IdHTTP1's connection when it is open; always true.
    bool HttpDisconnect();
    // Removes the temporary files that an interrupted download left in `folder` (a process
    // killed mid-transfer cannot remove them itself), except those `keep` (given the path) spares,
    // and the hidden folders of an interrupted type change, after putting back what it had moved
    // aside where that place is free. A folder that cannot be listed is left alone; a temporary
    // file that cannot be removed throws kestrun::Error naming it.
    static void RemoveLeftoverDownloads(const std::string& folder,
                                        const std::function<bool(const std::string&)>& keep = {});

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
    // Each HTTP request's address and its answer (status line, or why there was none), on the
    // transfer's thread; for hosts that show them.
    std::function<void(const std::string& url, const std::string& answer)> OnHttpAnswer;

    // ---- components ----
    std::unique_ptr<THttpClient> IdHTTP1;
    std::unique_ptr<TTcpClient> IdTCPClient1;

    // Cancels a running transfer at its next progress report (application shutdown).
    void RequestCancel() { cancel_ = true; }
    bool CancelRequested() const { return cancel_; }

private:
    // Unpacks the body (in the file bodyPath from bodyOffset on) or stores it (`plain`, a staged
    // copy, is renamed over aFile); a failure throws.
    bool InstallBody(const std::string& bodyPath, std::int64_t bodyOffset, StagedFile* plain, const std::string& url,
                     const std::string& aFile, bool doUnzip, const std::optional<ExpectedContent>& expected,
                     bool onlyTarget);

    TlsSettings tls_;
    std::atomic<bool> cancel_{false};
};

}  // namespace kestrun
