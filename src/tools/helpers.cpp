// helpers.cpp -- TdmTools: connectivity check, development-environment test, MD5 of files,
// path delimiter helpers and the log hook.
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/utility.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/os.h"
#include "tools/dm_tools.h"
#include "tools/tcp_client.h"

namespace kestrun {

namespace {

// A stable public web host that answers on port 80; only the connection matters.
constexpr const char* kCheckHost = "www.example.com";
constexpr int kCheckPort = 80;
// Used for both connecting and reading, so a dead network answers within about two seconds.
constexpr int kCheckTimeoutMs = 2000;
// Replaces the check host for tests and closed networks ("host:port").
constexpr const char* kCheckHostVariable = "KESTRUN_CHECK_HOST";

constexpr std::size_t kHashBufferSize = 128 * 1024;

}  // namespace

// True only when a TCP connection to the host opens; any exception gives false. An empty variable
// is ignored, and a malformed one gives false without connecting. The last colon splits the value,
// so "localhost:8080" becomes host "localhost" and port 8080.
bool TdmTools::CheckInternet() {
    try {
        std::string host = kCheckHost;
        int port = kCheckPort;
        if (const char* over = std::getenv(kCheckHostVariable); over && *over) {
            std::string value = over;
            auto colon = value.rfind(':');
            if (colon == std::string::npos || colon == 0) return false;
            host = value.substr(0, colon);
            char* end = nullptr;
            long p = std::strtol(value.c_str() + colon + 1, &end, 10);
            // "host:80x" fails because end stops at 'x', "host:" because end never moves, and
            // "host:0" or "host:70000" by the range check.
            if (*end != '\0' || end == value.c_str() + colon + 1 || p <= 0 || p > 65535) return false;
            port = static_cast<int>(p);
        }
        // Set on every call because IdTCPClient1 is shared and may hold other settings.
        IdTCPClient1->ReadTimeout = kCheckTimeoutMs;
        IdTCPClient1->ConnectTimeout = kCheckTimeoutMs;
        IdTCPClient1->Port = port;
        IdTCPClient1->Host = host;
        IdTCPClient1->Connect();
        IdTCPClient1->Disconnect();
        return true;
    } catch (...) {
        return false;
    }
}

bool TdmTools::IsIdeRunning() { return platform::TopLevelWindowExists("TAppBuilder"); }

// Reads in 128 KiB chunks and returns 32 upper-case hex digits; an empty file yields the digest of
// no bytes. A failure to open or read throws kestrun::Error with the system's message.
std::string TdmTools::GetMD5HashFromFile(const std::string& FileName) {
    auto fail = [&](int err) -> Error {
        return Error("Die Datei \"" + FileName + "\" kann nicht gelesen werden: " + std::strerror(err));
    };
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(platform::OpenForReading(FileName), &std::fclose);
    if (!file) throw fail(errno);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) throw Error("MD5 nicht verfügbar");
    std::vector<unsigned char> buffer(kHashBufferSize);
    for (;;) {
        std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (n > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), n);
        // A short read ends the loop; only ferror separates a read error from the end of the file.
        if (n < buffer.size()) {
            // A folder opens but cannot be read (EISDIR): that is an error, not an empty file.
            if (std::ferror(file.get())) throw fail(errno ? errno : EIO);
            break;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // High nibble first, so the byte 0x3A becomes "3A".
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

std::string TdmTools::ChangeBackslashToSlash(const std::string& aFile) {
    std::string out = aFile;
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

std::string TdmTools::RemoveLastDelimiter(const std::string& aPath, char aDelimiter) {
    // Removes one delimiter only, so "a//" becomes "a/".
    if (!aPath.empty() && aPath.back() == aDelimiter) return aPath.substr(0, aPath.size() - 1);
    return aPath;
}

std::string TdmTools::RemoveFirstDelimiter(const std::string& aPath, char aDelimiter) {
    if (!aPath.empty() && aPath.front() == aDelimiter) return aPath.substr(1);
    return aPath;
}

// An empty path gets the delimiter alone, so "" becomes "/".
std::string TdmTools::AddLastDelimiter(const std::string& aPath, char aDelimiter) {
    if (!aPath.empty() && aPath.back() == aDelimiter) return aPath;
    return aPath + aDelimiter;
}

std::int64_t TdmTools::GetSizeOfFile(const std::string& aPath) { return GetFileSize64(aPath); }

void TdmTools::LogEvent(const std::string& MsgText, std::int32_t FileNo, std::int32_t FileCount) {
    // Without a handler the message is dropped.
    if (OnLogEvent) OnLogEvent(MsgText, FileNo, FileCount);
}

}  // namespace kestrun
