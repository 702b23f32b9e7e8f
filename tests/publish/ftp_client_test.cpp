// ftp_client_test.cpp -- TFtpClient against the local FTP server, plain, LIST-only and with explicit TLS.
#include <gtest/gtest.h>

#include <algorithm>

#include "ftp_fixture.h"
#include "http_fixture.h"
#include "publish_support.h"
#include "publish/ftp_client.h"

namespace kestrun::test {
namespace {

struct ServerMode {
    const char* name;
    TestFtpServer::Options options;
    bool expectSecured;
    bool expectMlsd;
};

void PrintTo(const ServerMode& c, std::ostream* os) { *os << c.name; }

class FtpClientModes : public ::testing::TestWithParam<ServerMode> {};

size_t IndexOf(const std::vector<std::string>& v, const std::string& prefix) {
    auto it = std::find_if(v.begin(), v.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    return static_cast<size_t>(it - v.begin());
}

// Every operation the publisher relies on, in each kind of server.
TEST_P(FtpClientModes, OperationsBehaveAsTheCallersRelyOn) {
    const ServerMode& mode = GetParam();
    TestFtpServer server(mode.options);
    fs::create_directories(server.home() / "site" / "Existing Dir");
    WriteFile(server.home() / "site" / "old file.txt", "old");
    TempDir local;
    // Bytes that text mode would change: they must arrive unchanged.
    const std::string binary = std::string("line\r\nnext\nnul\0end\r", 20) + std::string(70000, '\xff');
    WriteFile(local / "payload.bin", binary);
    WriteFile(local / "short.bin", "xy");

    TFtpClient c;
    c.SetTlsSettings(TlsSettings{TestPki::Get().caFile});
    c.Connect("127.0.0.1", server.port(), server.user(), server.password());
    ASSERT_TRUE(c.Connected());
    EXPECT_EQ(c.Secured(), mode.expectSecured);
    EXPECT_EQ(c.OffersMlsd(), mode.expectMlsd);
    EXPECT_EQ(c.CurrentDir(), "/");

    c.ChangeDir("site");
    EXPECT_EQ(c.CurrentDir(), "/site");
    c.MakeDir("New");
    auto items = c.List();
    std::vector<std::pair<std::string, bool>> seen;
    for (const auto& i : items) {
        if (i.name != "." && i.name != "..") seen.emplace_back(i.name, i.isDir);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                        {"Existing Dir", true}, {"New", true}, {"old file.txt", false}}));

    c.ChangeDir("New");
    c.Put((local / "payload.bin").string(), "payload.bin");
    EXPECT_EQ(ReadFile(server.home() / "site" / "New" / "payload.bin"), binary);
    // A second put replaces, it never appends.
    c.Put((local / "short.bin").string(), "payload.bin");
    EXPECT_EQ(ReadFile(server.home() / "site" / "New" / "payload.bin"), "xy");

    c.ChangeDirUp();
    EXPECT_EQ(c.CurrentDir(), "/site");
    c.ChangeDir("/site/New");
    c.Put((local / "payload.bin").string(), "payload.bin");
    c.Get("payload.bin", (local / "back.bin").string());
    EXPECT_EQ(ReadFile(local / "back.bin"), binary);
    // An existing local file is refused and left as it was.
    EXPECT_NE(ErrorOf([&] { c.Get("payload.bin", (local / "short.bin").string()); }), "");
    EXPECT_EQ(ReadFile(local / "short.bin"), "xy");

    c.Delete("payload.bin");
    EXPECT_FALSE(fs::exists(server.home() / "site" / "New" / "payload.bin"));
    EXPECT_NE(ErrorOf([&] { c.Delete("payload.bin"); }), "");
    // A refused command closes curl's connection; the client must still work afterwards.
    EXPECT_NE(ErrorOf([&] { c.ChangeDir("/no/such/folder"); }), "");
    EXPECT_EQ(c.CurrentDir(), "/site/New");
    c.ChangeDirFromHome("site");
    EXPECT_EQ(c.CurrentDir(), "/site");
    c.Disconnect();
    EXPECT_FALSE(c.Connected());
    c.Disconnect();  // harmless twice

    auto cmds = server.Commands();
    if (mode.expectSecured) {
        // The password only travels inside TLS, and so does every data connection.
        EXPECT_LT(IndexOf(cmds, "AUTH TLS"), IndexOf(cmds, "USER"));
        EXPECT_LT(IndexOf(cmds, "PROT P"), cmds.size());
    }
    EXPECT_LT(IndexOf(cmds, "QUIT"), cmds.size());
    EXPECT_EQ(IndexOf(cmds, "APPE"), cmds.size());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FtpClientModes,
    ::testing::Values(ServerMode{"PlainMlsd", {}, false, true},
                      ServerMode{"PlainListOnly", {.noMlsd = true}, false, false},
                      ServerMode{"ExplicitTls", {.tls = true}, true, true},
                      ServerMode{"TlsRequiredListOnly", {.requireTls = true, .noMlsd = true}, true, false}),
    [](const ::testing::TestParamInfo<ServerMode>& p) { return std::string(p.param.name); });

// Connections that must fail, each before the password could be read by anyone but the server.
TEST(FtpClient, RefusedConnectionsNeverRevealThePassword) {
    struct Case {
        const char* name;
        TestFtpServer::Options server;
        bool requireTls;
        std::string caFile;
        std::string password;
        bool passwordMaySeeServer;
    };
    const TestPki& pki = TestPki::Get();
    const std::vector<Case> cases{
        {"tls required, server without tls", {}, true, pki.caFile, TestFtpServer::password(), false},
        {"certificate of an unknown CA", {.tls = true}, false, pki.otherCaFile, TestFtpServer::password(), false},
        {"wrong password", {.tls = true}, false, pki.caFile, "Falsch;passwort 7", true},
        {"line break in the password", {}, false, pki.caFile, "Geheim\r\nDELE x", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TestFtpServer server(tc.server);
        TFtpClient c;
        c.requireTls = tc.requireTls;
        c.SetTlsSettings(TlsSettings{tc.caFile});
        std::string text = ErrorOf([&] { c.Connect("127.0.0.1", server.port(), server.user(), tc.password); });
        EXPECT_NE(text, "");
        EXPECT_FALSE(c.Connected());
        EXPECT_EQ(text.find(tc.password), std::string::npos) << text;
        auto cmds = server.Commands();
        if (!tc.passwordMaySeeServer) {
            EXPECT_EQ(IndexOf(cmds, "PASS"), cmds.size());
        }
    }
}

TEST(FtpClient, MaskPasswordHidesItWhereItStandsAndNowhereElse) {
    struct Case {
        std::string text, password, masked;
    };
    const std::vector<Case> cases{
        {"Anmeldung an 127.0.0.1:2121 als u21 fehlgeschlagen", "21", "Anmeldung an 127.0.0.1:2121 als u21 fehlgeschlagen"},
        {"500 'PASS 21': command not understood", "21", "500 'PASS ******': command not understood"},
        {"530 Login incorrect for PASS gEhEIM7.", "GeHeim7", "530 Login incorrect for PASS ******."},
        {"PASS secret, again: SECRET", "secret", "PASS ******, again: ******"},
        {"Passwort falsch", "ort", "Passwort falsch"},
        {"PASS \xC3\x84RGER!", "\xC3\xA4rger", "PASS ******!"},
        {"a;pw;b", ";pw;", "a******b"},
        {"ftp://u:Geheim@host/", "geheim", "ftp://u:******@host/"},
        {"nothing here", "", "nothing here"},
        {"", "pw", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.password);
        EXPECT_EQ(TFtpClient::MaskPassword(c.text, c.password), c.masked);
    }
}

// A server that echoes the refused password, in other letter case, inside its reply.
TEST(FtpClient, AnEchoedPasswordIsMaskedAndTheRestOfTheTextKept) {
    TestFtpServer server({.echoPass = true});
    const std::string port = server.portText();
    for (const std::string& password : {port.substr(port.size() - 2), std::string("GeHeim7")}) {
        SCOPED_TRACE(password);
        TFtpClient c;
        std::string text = ErrorOf([&] { c.Connect("127.0.0.1", server.port(), server.user(), password); });
        EXPECT_NE(text.find("127.0.0.1:" + port + " als " + server.user()), std::string::npos) << text;
        EXPECT_NE(text.find("Login incorrect for PASS ******."), std::string::npos) << text;
        std::string lower = text;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        EXPECT_EQ(lower.find("geheim7"), std::string::npos) << text;
    }
}

TEST(FtpClient, StalledDownloadEndsWithAnErrorAndLeavesNoFile) {
    TestFtpServer server({.stallRetr = true});
    WriteFile(server.home() / "big.bin", std::string(1000, 'x'));
    TempDir local;
    TFtpClient c;
    c.stallTimeoutSeconds = 1;
    c.Connect("127.0.0.1", server.port(), server.user(), server.password());
    EXPECT_NE(ErrorOf([&] { c.Get("big.bin", (local / "big.bin").string()); }), "");
    EXPECT_TRUE(fs::is_empty(local.path()));
}

TEST(FtpClient, OperationsNeedAConnectionAndRefuseCommandBreaks) {
    TFtpClient c;
    EXPECT_NE(ErrorOf([&] { c.List(); }), "");
    TestFtpServer server;
    c.Connect("127.0.0.1", server.port(), server.user(), server.password());
    // A line break in a name would end the command and start another one.
    EXPECT_NE(ErrorOf([&] { c.MakeDir("a\r\nDELE x"); }), "");
    EXPECT_NE(ErrorOf([&] { c.Delete("x\nRMD /"); }), "");
    EXPECT_EQ(IndexOf(server.Commands(), "DELE"), server.Commands().size());
}

TEST(FtpClient, ListingFormats) {
    struct Case {
        const char* name;
        std::string text;
        bool mlsd;
        std::vector<std::pair<std::string, bool>> expected;
    };
    const std::vector<Case> cases{
        {"mlsd",
         "type=cdir;perm=el; .\r\ntype=dir;modify=20240101000000; Sub Dir\r\n"
         "type=file;size=3; a b.txt\r\nType=DIR;perm=e; UPPER\r\n",
         true,
         {{".", true}, {"Sub Dir", true}, {"a b.txt", false}, {"UPPER", true}}},
        {"unix",
         "total 12\r\ndrwxr-xr-x    2 ftp ftp 4096 Jan 01 12:00 Bin\r\n"
         "-rw-r--r--    1 ftp ftp   12 Mar  3  2023 my file.txt\r\n"
         "lrwxrwxrwx    1 ftp ftp    3 Jan 01 12:00 link -> target\r\n",
         false,
         {{"Bin", true}, {"my file.txt", false}, {"link", false}}},
        {"dos",
         "01-31-24  10:15AM       <DIR>          Bin\r\n01-31-24  10:16AM                 1234 a b.zip\r\n",
         false,
         {{"Bin", true}, {"a b.zip", false}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto items = tc.mlsd ? TFtpClient::ParseMlsd(tc.text) : TFtpClient::ParseList(tc.text);
        std::vector<std::pair<std::string, bool>> got;
        for (const auto& i : items) got.emplace_back(i.name, i.isDir);
        EXPECT_EQ(got, tc.expected);
    }
}

}  // namespace
}  // namespace kestrun::test
