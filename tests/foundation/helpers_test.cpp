// helpers_test.cpp -- the toolkit's helpers: delimiters, MD5 against md5sum, the connectivity
// check against a real listening socket, and the log hook.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "platform/console_handover.h"
#include "platform/error.h"
#include "test_support.h"
#include "tools/dm_tools.h"

namespace kestrun {
namespace {

using test::TempDir;
using test::WriteFile;

// Each case runs one input through all three helpers with backslash as the delimiter. For example,
// "\\a\\" loses only its trailing backslash in RemoveLastDelimiter, giving "\\a", and only its
// leading one in RemoveFirstDelimiter, giving "a\\". A doubled delimiter loses just one, so
// "a\\\\" becomes "a\\". A slash is not the delimiter here, so "a/" gains a backslash.
TEST(HelpersTest, DelimiterHelpers) {
    struct Case {
        const char* in;
        const char* removeLast;
        const char* removeFirst;
        const char* addLast;
    };
    const Case cases[] = {
        {"", "", "", "\\"},
        {"\\", "", "", "\\"},
        {"a\\b", "a\\b", "a\\b", "a\\b\\"},
        {"\\a\\", "\\a", "a\\", "\\a\\"},
        {"a\\\\", "a\\", "a\\\\", "a\\\\"},
        {"\\\\a", "\\\\a", "\\a", "\\\\a\\"},
        {"a/", "a/", "a/", "a/\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(TdmTools::RemoveLastDelimiter(c.in, '\\'), c.removeLast);
        EXPECT_EQ(TdmTools::RemoveFirstDelimiter(c.in, '\\'), c.removeFirst);
        EXPECT_EQ(TdmTools::AddLastDelimiter(c.in, '\\'), c.addLast);
    }
    // Every backslash becomes a slash, doubled ones included, while blanks and percent escapes
    // pass through unchanged.
    EXPECT_EQ(TdmTools::ChangeBackslashToSlash("\\a\\\\b c\\%20.zip"), "/a//b c/%20.zip");
    EXPECT_EQ(TdmTools::ChangeBackslashToSlash(""), "");
}

TEST(HelpersTest, Md5MatchesMd5sumInUpperCase) {
    TempDir dir;
    std::ostringstream messages;
    platform::ConsoleHandover ui(messages);
    TdmTools tools;

    WriteFile(dir / "empty", "");
    // A file of zero bytes must give the well-known MD5 of empty input, in upper-case hex.
    EXPECT_EQ(tools.GetMD5HashFromFile((dir / "empty").string()), "D41D8CD98F00B204E9800998ECF8427E");

    // Several buffers' worth, not a multiple of the buffer size.
    std::string big(5 * 1024 * 1024 + 12345, '\0');
    std::uint32_t x = 12345;
    // Each byte is the top eight bits of a 32-bit linear congruential state that wraps modulo
    // 2^32, so every run writes the same file.
    for (char& c : big) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    WriteFile(dir / "big.bin", big);
    auto r = test::RunProcess({"/usr/bin/md5sum", (dir / "big.bin").string()});
    ASSERT_EQ(r.exitCode, 0);
    // md5sum prints 32 lowercase hex digits before the file name; only the digits are kept and
    // upper-cased to match GetMD5HashFromFile.
    std::string expected = r.out.substr(0, 32);
    std::transform(expected.begin(), expected.end(), expected.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(tools.GetMD5HashFromFile((dir / "big.bin").string()), expected);

    // A missing file and a directory must both raise Error, and its message must contain the
    // offending path.
    for (const auto& bad : {dir / "missing", dir.path()}) {
        SCOPED_TRACE(bad.string());
        try {
            tools.GetMD5HashFromFile(bad.string());
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(bad.string()), std::string::npos) << e.what();
        }
    }
}

#ifdef _WIN32
// Winsock under the POSIX names this test uses.
using socklen_t = int;
using ssize_t = long long;
// Winsock has no such flag, so zero leaves the flag OR in the socket call unchanged.
constexpr int SOCK_CLOEXEC = 0;
inline int poll(pollfd* p, unsigned long n, int ms) { return ::WSAPoll(p, n, ms); }
inline long long read(SOCKET s, char* buf, std::size_t n) { return ::recv(s, buf, static_cast<int>(n), 0); }
inline int close(SOCKET s) { return ::closesocket(s); }
// Its constructor starts Winsock 2.2 during static initialization, before any test opens a socket.
struct WinsockUp {
    WinsockUp() {
        WSADATA d;
        ::WSAStartup(MAKEWORD(2, 2), &d);
    }
} winsockUp;
using Socket = SOCKET;
#else
using Socket = int;
#endif

// A real listening socket on 127.0.0.1 that the check connects to.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The address is zeroed, so the port is 0 and bind picks a free port; getsockname then
        // reads the chosen port back.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // A failure of bind, listen (backlog 4) or getsockname throws, so a constructed Listener
        // has a listening socket and a known port.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("listen");
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { Close(); }
    int port() const { return port_; }
    // fd_ is reset to kNone, so the destructor's Close after an explicit one closes nothing.
    void Close() {
        if (fd_ != kNone) close(fd_);
        fd_ = kNone;
    }
    // Accepts the pending connection and returns what the peer sent before closing.
    std::string AcceptAndRead() {
        // accept blocks until a connection is pending; CheckInternet connects before this call, so
        // its connection waits in the listen backlog.
        Socket c = ::accept(fd_, nullptr, nullptr);
        if (c == kNone) return "<no connection>";
        std::string got;
        char buf[256];
        pollfd p{c, POLLIN, 0};
        // Each poll waits at most 5000 ms. The loop ends on a timeout, on a read of 0 bytes (the
        // peer closed) or on an error, so a peer that sent nothing yields "".
        while (poll(&p, 1, 5000) > 0) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        close(c);
        return got;
    }

private:
    // -1 is the invalid value for both a POSIX descriptor and a Winsock SOCKET, whose
    // INVALID_SOCKET is all ones.
    static constexpr Socket kNone = static_cast<Socket>(-1);
    Socket fd_ = kNone;
    int port_ = 0;
};

class CheckHostEnv {
public:
    // Sets the host:port for the object's lifetime; the destructor unsets the variable rather than
    // restoring any earlier value.
    explicit CheckHostEnv(const std::string& value) { ::setenv("KESTRUN_CHECK_HOST", value.c_str(), 1); }
    ~CheckHostEnv() { ::unsetenv("KESTRUN_CHECK_HOST"); }
};

TEST(HelpersTest, CheckInternetConnectsAndSendsNothing) {
    std::ostringstream messages;
    platform::ConsoleHandover ui(messages);
    TdmTools tools;
    Listener open;
    {
        CheckHostEnv env("127.0.0.1:" + std::to_string(open.port()));
        EXPECT_TRUE(tools.CheckInternet());
        EXPECT_EQ(open.AcceptAndRead(), "");
    }
    // Binding and then closing leaves a port with nothing listening on it.
    Listener closed;
    int closedPort = closed.port();
    closed.Close();
    // Each value must make the check fail: the closed port, a host with no port, a port above
    // 65535, a non-numeric port and an empty host.
    const std::string failing[] = {"127.0.0.1:" + std::to_string(closedPort), "127.0.0.1", "127.0.0.1:99999",
                                   "127.0.0.1:x", ":80"};
    for (const auto& value : failing) {
        SCOPED_TRACE(value);
        CheckHostEnv env(value);
        EXPECT_FALSE(tools.CheckInternet());
    }
    EXPECT_TRUE(messages.str().empty());
}

TEST(HelpersTest, LogEventReachesTheHandlerOnlyWhenSet) {
    std::ostringstream messages;
    platform::ConsoleHandover ui(messages);
    TdmTools tools;
    // With no OnLogEvent handler set, LogEvent must simply return; the vector is attached
    // afterwards, so this call leaves it empty.
    tools.LogEvent("ohne Empfänger", 1, 2);
    std::vector<std::string> seen;
    tools.OnLogEvent = [&](const std::string& text, std::int32_t no, std::int32_t count) {
        seen.push_back(text + " " + std::to_string(no) + "/" + std::to_string(count));
    };
    tools.LogEvent("Datei", 3, 7);
    EXPECT_EQ(seen, std::vector<std::string>{"Datei 3/7"});
}

}  // namespace
}  // namespace kestrun
