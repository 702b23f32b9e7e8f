// ftp_client.h -- TFtpClient: one FTP control connection driven through libcurl.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tools/tls_settings.h"
#include "tools/transfer_caps.h"

namespace kestrun {

// A server busy with a large folder (a listing, a deletion) may take a while to answer; a
// minute tells that apart from one that will never answer.
inline constexpr long kFtpReplyTimeoutSeconds = 60;

// One entry of a remote folder listing.
struct TFtpListItem {
    std::string name;
    bool isDir = false;
};

// Passive mode, IPv4, binary transfers. The control connection opened by Connect is kept by
// the one curl handle for every later operation until Disconnect. Explicit TLS (AUTH TLS) is
// used whenever the server offers it, with verified certificates; with requireTls a server
// without TLS is refused before the password is sent. Remote paths are tracked here as an
// absolute current folder, so that every command names its target absolutely and no command
// depends on where curl left the server's own current folder.
// Every failure throws kestrun::Error; the password never appears in an error text.
class TFtpClient {
public:
    TFtpClient();
    ~TFtpClient();
    TFtpClient(const TFtpClient&) = delete;
    TFtpClient& operator=(const TFtpClient&) = delete;

    void SetTlsSettings(const TlsSettings& tls);

    bool requireTls = false;
    // A data connection that moves no byte for this long fails the transfer.
    long stallTimeoutSeconds = kStallTimeoutSeconds;
    // A server reply on the control connection that does not come within this time is an error.
    long replyTimeoutSeconds = kFtpReplyTimeoutSeconds;

    // Opens the control connection and logs in; the current folder is the login folder.
    void Connect(const std::string& host, int port, const std::string& user, const std::string& password);
    // QUIT and close; harmless when not connected.
    void Disconnect() noexcept;
    bool Connected() const { return connected_; }
    // Whether the control connection is protected by TLS.
    bool Secured() const { return secured_; }
    // Files travel unchanged (TYPE I) on every transfer.
    void TypeBinary() { binary_ = true; }

    // CWD: absolute ("/a/b") or relative to the current folder; throws when it does not exist.
    // With `reenter`, a folder this connection has changed into before becomes current without
    // a command (the next transfer names it anyway, and fails loudly should it be gone).
    void ChangeDir(const std::string& path, bool reenter = false);
    // Like ChangeDir, but a relative path is taken from the login folder.
    void ChangeDirFromHome(const std::string& path, bool reenter = false);
    // Whether this connection has changed into the folder (relative to the current one) before.
    bool Entered(const std::string& path) const;
    void ChangeDirUp();
    void MakeDir(const std::string& name);
    // MLSD when the server announced it, else LIST.
    std::vector<TFtpListItem> List();
    // STOR: the remote file is replaced by the local file's bytes.
    void Put(const std::string& localFile, const std::string& remoteName);
    // RETR: refuses an existing local file; no partial file is left behind on failure.
    void Get(const std::string& remoteName, const std::string& localFile);
    void Delete(const std::string& name);

    // ---- what a publication that stages its files needs ----
    // Polled during every operation; true aborts it with kestrun::Cancelled.
    std::function<bool()> isCancelled;
    // Each line of the control connection, "> " sent and "< " received, the password masked.
    std::function<void(const std::string& line)> OnTrace;
    // Sends the commands, each allowed to fail, and returns the server's final reply line to
    // each ("250 ...", "" when none came); the connection stays in use. Throws only when the
    // server cannot be asked at all.
    std::vector<std::string> Ask(const std::vector<std::string>& commands);
    // RNFR/RNTO within the current folder; an existing `to` is replaced (deleted first where
    // the server refuses to rename over it).
    void Rename(const std::string& from, const std::string& to);
    // DELE in the current folder; a file that is already gone counts as deleted.
    void DeleteIfPresent(const std::string& name);
    // MDTM: the file's modification time as the server gives it ("20261213103512"), or ""
    // when it does not exist or the server will not say.
    std::string ModificationTime(const std::string& name);

    const std::string& CurrentDir() const { return cwd_; }
    bool OffersMlsd() const { return mlsd_; }

    // `text` with each place where `password` stands, in any letter case, replaced by "******".
    // The password stands where it is not part of a longer word: "21" is masked in "PASS 21"
    // but the port "2121" is left as it is. Public for its edge cases.
    static std::string MaskPassword(const std::string& text, const std::string& password);

    // Listing parsers, public for their edge cases.
    static std::vector<TFtpListItem> ParseMlsd(const std::string& text);
    static std::vector<TFtpListItem> ParseList(const std::string& text);

private:
    struct Request;
    void Perform(Request& req);
    // One command on the control connection, without a data transfer.
    void Command(const std::string& what, const std::string& command);
    std::string ServerUrl() const;
    std::string AbsolutePath(const std::string& path) const;
    std::string DirUrl(const std::string& absDir) const;
    std::string FileUrl(const std::string& absDir, const std::string& name) const;
    void RequireConnected() const;
    [[noreturn]] void Fail(const std::string& what, const std::string& cause) const;
    std::string Scrub(std::string text) const;
    // Cancellation, the reply of a server that ended an upload early, the answers for Ask.
    void InstallWatchers(Request& req);
    std::string EndWatchers(bool ok);
    static int CloseSocket(void* user, std::intptr_t fd);
    static int AskTrace(void* curl, int type, char* data, size_t size, void* user);
    static int Trace(void* curl, int type, char* data, size_t size, void* user);
    struct AskState {
        std::vector<std::string> commands;  // as sent, without "*"
        std::size_t next = 0;
        bool waiting = false;
        std::vector<std::string>* answers = nullptr;
    };

    void* curl_ = nullptr;  // CURL*
    TlsSettings tls_;
    std::string host_;
    int port_ = 0;
    std::string user_;
    std::string password_;
    std::string home_ = "/";
    std::string cwd_ = "/";
    bool connected_ = false;
    bool secured_ = false;
    bool mlsd_ = false;
    bool binary_ = true;
    std::vector<std::string> replies_;  // server replies of the current operation
    std::set<std::string> entered_;     // absolute folders changed into on this connection
    std::intptr_t controlFd_ = -1;      // the control connection's socket
    bool catchLate_ = false;            // an upload runs: keep a reply left unread at its end
    std::string late_;
    AskState ask_;
};

}  // namespace kestrun
