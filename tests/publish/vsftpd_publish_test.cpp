// vsftpd_publish_test.cpp -- full publications to a real vsftpd, plain and over explicit TLS 1.3, then installed.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <tuple>

#include "http_fixture.h"
#include "publish_support.h"
#include "vsftpd_fixture.h"

namespace kestrun::test {
namespace {

struct Row {
    const char* name;
    bool tls;
    int publications;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class VsftpdPublish : public ::testing::TestWithParam<Row> {};

// Each publication brings new bytes in every file, so the client can only match the master when
// every upload of that publication arrived whole.
TEST_P(VsftpdPublish, EveryFullPublicationInstallsByteForByte) {
    const Row row = GetParam();
    if (const std::string why = TestVsftpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;

    TestVsftpd ftp{TestVsftpd::Options{row.tls}};
    ftp.MakeFolder("NOLK/demo/Update");
    if (row.tls) {
        // The server offers TLS 1.3, which the publisher declines: the case of the fault.
        ProcessOptions quiet;
        quiet.timeout = std::chrono::seconds(30);
        const ProcessResult probe =
            RunProcess({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + ftp.portText(), "-starttls", "ftp",
                        "-tls1_3", "-CAfile", TestPki::Get().caFile, "-verify_return_error", "-brief"},
                       quiet);
        ASSERT_EQ(probe.exitCode, 0) << probe.out << probe.err;
        ASSERT_NE(probe.err.find("Protocol version: TLSv1.3"), std::string::npos) << probe.err;
    }
    const fs::path remote = ftp.home() / "NOLK" / "demo" / "Update";
    // Both web servers publish the FTP tree; the delete address answers at once and deletes nothing.
    TestHttpServer primary{TestHttpServer::Options{ftp.home().string(), true}};
    TestHttpServer secondary{TestHttpServer::Options{ftp.home().string(), false}};
    secondary.ServeBytes("/delete", "");

    TempDir dir;
    const fs::path master = dir / "master";
    const fs::path client = dir / "client";
    fs::create_directories(client);
    fs::copy_file(KESTRUN_CLI_PATH, client / "kestrun-cli");
    WriteFile(client / "Kestrun.ini", "[Tovenhall]\r\nUpdateUrlPart=demo\r\nFTPHost=" + primary.hostPort() +
                                          "\r\nFTPHost2=" + secondary.hostPort() + "\r\nCAFile=" +
                                          TestPki::Get().caFile + "\r\nPrgFileName=Orvelin.sh\r\n");

    std::vector<std::string> publish{KESTRUN_PUBLISH_PATH, "--master",    master.string(), "--ftp-host",
                                     "127.0.0.1",          "--ftp-port",  ftp.portText(),  "--ftp-user",
                                     ftp.user(),           "--ftp-root",  "/NOLK/demo/Update", "--full",
                                     "--delete-url",       secondary.url("/delete")};
    if (row.tls) publish.insert(publish.end(), {"--require-tls", "--ca-file", TestPki::Get().caFile});
    ProcessOptions publishOpts;
    publishOpts.env["KESTRUN_FTP_PASSWORD"] = "publisher@example.org";  // asked for by nobody
    publishOpts.timeout = std::chrono::seconds(120);
    ProcessOptions updateOpts;
    updateOpts.cwd = dir.str();
    updateOpts.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"};
    updateOpts.env["LC_ALL"] = "C.UTF-8";
    updateOpts.env["KESTRUN_CHECK_HOST"] = secondary.hostPort();
    updateOpts.timeout = std::chrono::seconds(120);

    for (int n = 1; n <= row.publications; ++n) {
        SCOPED_TRACE("publication " + std::to_string(n));
        const auto seed = static_cast<unsigned>(n);
        // Small packages, which over TLS 1.3 went out whole before the server's session ticket
        // came, and a larger one.
        WriteFile(master / "Orvelin.sh", "#!/bin/sh\necho Orvelin " + std::to_string(n) + "\n");
        fs::permissions(master / "Orvelin.sh", fs::perms(0755));
        WriteFile(master / "small.txt", std::string(static_cast<size_t>(n), 's'));
        WriteFile(master / "Orvelin.dat", RandomBytes(40000, seed));
        WriteFile(master / "Bin" / "Sub" / "deep.bin", RandomBytes(1000000, 100 + seed));
        WriteFile(master / "Daten" / U8("Größe ü.txt"), "Veröffentlichung " + std::to_string(n));

        const ProcessResult pub = RunProcess(publish, publishOpts);
        ASSERT_EQ(pub.exitCode, 0) << pub.out << pub.err << ftp.Log();
        const ProcessResult upd = RunProcess({(client / "kestrun-cli").string(), "update", "--no-start"}, updateOpts);
        ASSERT_EQ(upd.exitCode, 0) << upd.out << upd.err;

        // The manifest is compared with the server's: the master holds the one just written.
        Files got = Snapshot(client);
        Files want = Snapshot(master);
        for (const auto& own : {"kestrun-cli", "Kestrun.ini", "Orvelin.ini", "Update.inf"}) got.erase(own);
        want.erase("Update.inf");
        EXPECT_EQ(got, want);
        EXPECT_EQ(ReadFile(client / "Update.inf"), ReadFile(remote / "Update.inf"));
    }

    const std::string log = ftp.Log();
    EXPECT_EQ(log.find("FAIL UPLOAD"), std::string::npos) << log;
    if (row.tls) {
        // Beside the probe's TLS 1.3, every connection spoke TLS 1.2: two control connections per
        // full publication (the server is read before the delete address, and written after it),
        // and data connections that all resumed their session (several per publication).
        std::istringstream lines(log);
        int probe = 0, control = 0, data = 0;
        for (std::string line; std::getline(lines, line);) {
            auto has = [&](const char* part) { return line.find(part) != std::string::npos; };
            if (!has("SSL version: ")) continue;
            if (has("SSL version: TLSv1.3,") && has(", not reused,")) ++probe;
            else if (!has("SSL version: TLSv1.2,")) ADD_FAILURE() << line;
            else if (has(", not reused,")) ++control;
            else if (has(", reused,")) ++data;
        }
        EXPECT_EQ(probe, 1);
        EXPECT_EQ(control, 2 * row.publications);
        EXPECT_GT(data, 2 * row.publications);
    }
}

INSTANTIATE_TEST_SUITE_P(Vsftpd, VsftpdPublish,
                         ::testing::Values(Row{"ExplicitTlsWith13Offered", true, 10}, Row{"PlainFtp", false, 1}),
                         [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kestrun::test
