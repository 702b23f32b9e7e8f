// publish_host_test.cpp -- kestrun-publish: options, the password's sources, and real runs over FTP with TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "cli/kestrun_publish.h"
#include "ftp_fixture.h"
#include "http_fixture.h"
#include "publish_support.h"

namespace kestrun::test {
namespace {

// Holds the result of one in-process run of the publisher: its exit status and all it wrote to its
// output and error streams.
struct Captured {
    int status;
    std::string out, err;
};

// Runs the publisher in this process over string streams, so tests can check its status and text
// without starting a program; the terminal flag is left out here, while later calls pass it
// explicitly.
Captured RunHost(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int status = publish::Run(args, out, err);
    return {status, out.str(), err.str()};
}

TEST(PublishHost, RefusesIncompleteOrUnsafeInvocations) {
    ::unsetenv("KESTRUN_FTP_PASSWORD");
    // The required options with no password source at all; cases that need a complete call build
    // on this through `with`.
    const std::vector<std::string> base{"--master", "/tmp", "--ftp-host", "127.0.0.1", "--ftp-user", "u",
                                        "--ftp-root", "/"};
    // Copies `base` and appends the extra arguments, so no case changes what the next one starts
    // from.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = base;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
        // Usage errors end with 2; the two password cases get past option parsing and fail only
        // when the password is fetched, so they expect 1.
        int status = 2;  // wrong usage
    };
    const std::vector<Case> cases{
        {"nothing", {}, "--master is required"},
        {"password on the command line", with({"--password", "geheim"}), "never taken from the command line"},
        {"no password anywhere", base, "KESTRUN_FTP_PASSWORD", 1},
        {"missing password file", with({"--password-file", "/nonexistent/pw"}), "/nonexistent/pw", 1},
        {"full without delete address", with({"--full"}), "--full needs --delete-url"},
        {"delete address without full", with({"--delete-url", "http://x/"}), "only used with --full"},
        {"unknown option", with({"--fast"}), "unknown option '--fast'"},
        {"extra argument", with({"Kunde"}), "unexpected argument 'Kunde'"},
        {"quiet and verbose", with({"-q", "-v"}), "-q and -v exclude each other"},
        {"help with more", {"--help", "--master"}, "--help takes no other argument"},
        {"key file and more", {"--generate-key", "k.pem", "--full"}, "--generate-key needs a file name"},
        {"option without value", with({"--ftp-port"}), "--ftp-port needs a value"},
        {"port that is no number", with({"--ftp-port", "21a"}), "must be a port number"},
        {"port zero", with({"--ftp-port", "0"}), "must be a port number"},
        {"port beyond the last", with({"--ftp-port", "65536"}), "must be a port number"},
        {"line break in the host", {"--master", "/tmp", "--ftp-host", "127.0.0.1\nx", "--ftp-user", "u", "--ftp-root", "/"},
         "--ftp-host must not hold control characters"},
        {"line break in the user", {"--master", "/tmp", "--ftp-host", "127.0.0.1", "--ftp-user", "u\r\nDELE x",
                                    "--ftp-root", "/"},
         "--ftp-user must not hold control characters"},
    };
    // Besides status and message, every case checks that the password given in the "password on
    // the command line" case never reaches the error text.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Captured c = RunHost(tc.args);
        EXPECT_EQ(c.status, tc.status);
        EXPECT_NE(c.err.find(tc.message), std::string::npos) << c.err;
        EXPECT_EQ(c.err.find("geheim"), std::string::npos);
    }
    // Refused before any request, without showing the password.
    ::setenv("KESTRUN_FTP_PASSWORD", "geheim\r\nDELE x", 1);
    // Uses --full with a delete address so that, had any work started, "lösche FTP Target" would
    // appear in the output; the address points at port 1, where nothing answers.
    Captured broken = RunHost(with({"--full", "--delete-url", "http://127.0.0.1:1/x"}));
    ::unsetenv("KESTRUN_FTP_PASSWORD");
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.err.find("password must not hold control characters"), std::string::npos) << broken.err;
    EXPECT_EQ(broken.err.find("geheim"), std::string::npos);
    EXPECT_EQ(broken.out.find("lösche FTP Target"), std::string::npos) << "nothing was started";

    // --help alone succeeds and its text names the environment variable, the only way to pass the
    // password besides a file.
    Captured help = RunHost({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("KESTRUN_FTP_PASSWORD"), std::string::npos);
}

TEST(PublishHost, PublishesWithThePasswordFromAFileAndReportsEachStep) {
    TestFtpServer ftp;
    TempDir dir;
    WriteFile(dir / "master" / "a.txt", "alpha");
    WriteFile(dir / "master" / "Sub" / "b.txt", "beta");
    // The file ends in CR LF; the login below succeeds only if that line end is not taken as part
    // of the password.
    WriteFile(dir / "pw", TestFtpServer::password() + "\r\n");
    const std::vector<std::string> args{"--master", (dir / "master").string() + "/", "--ftp-host", "127.0.0.1",
                                        "--ftp-port", ftp.portText(), "--ftp-user", ftp.user(), "--ftp-root", "/",
                                        "--password-file", (dir / "pw").string()};
    Captured c = RunHost(args);
    ASSERT_EQ(c.status, 0) << c.err;
    // A server without a manifest gets every file.
    EXPECT_EQ(c.out,
              "MD5 1 von 2  a.txt\nMD5 2 von 2  b.txt\nZip 1 von 2  \\a.txt\nUpload 1 von 2  \\a.txt\n"
              "Zip 2 von 2  \\Sub\\b.txt\nUpload 2 von 2  \\Sub\\b.txt\nUmbenennen 1 von 2  \\a.txt\n"
              "Umbenennen 2 von 2  \\Sub\\b.txt\nFertig! Effektiv übertragen 2 von 2\n");
    // Manifest lines begin with the backslash path and a semicolon; the first file packed comes
    // first.
    EXPECT_EQ(ReadFile(ftp.home() / "Update.inf").substr(0, 7), "\\a.txt;");

    // On a terminal the steps redraw one line, and the closing text stays as a line of its own.
    std::ostringstream out, err;
    // The fourth argument says output goes to a terminal. Each step then starts with \r and ends
    // with \033[K, erasing the rest of the line, so only the closing text ends in a newline. The
    // server already holds both packages, so this run transfers 0 of 2.
    ASSERT_EQ(publish::Run(args, out, err, true), 0) << err.str();
    const std::string shown = out.str();
    // rfind at position 0 tests that the output begins with the first step.
    EXPECT_EQ(shown.rfind("\rMD5 1 von 2  a.txt\033[K", 0), 0u) << shown;
    EXPECT_TRUE(shown.ends_with("\r\033[KFertig! Effektiv übertragen 0 von 2\n")) << shown;
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;

    // -q: nothing but errors; -v: each FTP command and reply besides, never the password.
    std::ostringstream quiet, quietErr;
    std::vector<std::string> q = args;
    q.push_back("-q");
    // With -q, both transferred and skipped files stay silent, so standard output must be empty.
    ASSERT_EQ(publish::Run(q, quiet, quietErr, false), 0) << quietErr.str();
    EXPECT_EQ(quiet.str(), "");
    std::ostringstream verbose, verboseErr;
    std::vector<std::string> v = args;
    v.push_back("--verbose");
    ASSERT_EQ(publish::Run(v, verbose, verboseErr, false), 0) << verboseErr.str();
    // In verbose mode commands are echoed with "> " and replies with "< "; the PASS argument is
    // masked, and the check below proves the password text appears nowhere.
    EXPECT_NE(verbose.str().find("> USER " + ftp.user() + "\n"), std::string::npos) << verbose.str();
    EXPECT_NE(verbose.str().find("> PASS ******\n< 230"), std::string::npos) << verbose.str();
    EXPECT_NE(verbose.str().find("\nFertig! Effektiv übertragen 0 von 2\n"), std::string::npos) << verbose.str();
    EXPECT_EQ(verbose.str().find(TestFtpServer::password()), std::string::npos) << verbose.str();
}

// The program itself, as a publisher would run it: explicit TLS required and verified.
TEST(PublishHost, ProgramPublishesOverRequiredTlsAndNeverShowsThePassword) {
    // This server refuses to log in before the client has switched the connection to TLS.
    TestFtpServer ftp({.requireTls = true});
    TestHttpServer http{TestHttpServer::Options{}};
    // The delete address answers with an empty body, which is all the full publication needs from
    // it.
    http.ServeBytes("/clear.php", "");
    TempDir dir;
    // A 20000-byte file from seed 9, first in list order, so the terminal run below shows it as
    // the first packing step.
    WriteFile(dir / "master" / "Orvelin.exe", RandomBytes(20000, 9));
    WriteFile(dir / "master" / "Bin" / "x.dll", "x");
    ProcessOptions opts;
    opts.env["KESTRUN_FTP_PASSWORD"] = TestFtpServer::password();
    opts.timeout = std::chrono::seconds(60);
    const std::vector<std::string> full{KESTRUN_PUBLISH_PATH, "--master", (dir / "master").string(), "--ftp-host",
                                        "127.0.0.1", "--ftp-port", ftp.portText(), "--ftp-user", ftp.user(),
                                        "--ftp-root", "/", "--full", "--delete-url", http.url("/clear.php"),
                                        "--require-tls", "--ca-file", TestPki::Get().caFile};
    // Run as a separate program with pipes, so its output is not a terminal and carries no \r.
    ProcessResult r = RunProcess(full, opts);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("lösche FTP Target\n"), std::string::npos);
    EXPECT_NE(r.out.find("Upload 2 von 2  \\Bin\\x.dll\n"), std::string::npos);
    EXPECT_NE(r.out.find("Fertig! Effektiv übertragen 2 von 2\n"), std::string::npos);
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no progress bar when not on a terminal";
    EXPECT_TRUE(fs::exists(ftp.home() / "Bin" / "x.dll.zip"));
    EXPECT_EQ(r.out.find(TestFtpServer::password()), std::string::npos);

    // On a terminal the steps share one redrawn line; the note and the closing line stay.
    if (!kOnWindows) {  // Windows has no pseudo-terminal to test with
        // In a pseudo-terminal only two lines end: the delete note and the closing line; every
        // step redraws the same line.
        r = RunInTerminal(full, opts, 60);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // A full publication hashes nothing ahead: its first step is packing.
        EXPECT_NE(r.out.find("\rZip 1 von 2  \\Orvelin.exe\033[K"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("lösche FTP Target\n"), std::string::npos) << r.out;
        EXPECT_TRUE(r.out.ends_with("\r\033[KFertig! Effektiv übertragen 2 von 2\n")) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    }

    // Against a server without TLS the password is never sent.
    TestFtpServer plain;
    // The same program with --require-tls against a server without TLS must fail before it logs
    // in.
    r = RunProcess({KESTRUN_PUBLISH_PATH, "--master", (dir / "master").string(), "--ftp-host", "127.0.0.1",
                    "--ftp-port", plain.portText(), "--ftp-user", plain.user(), "--ftp-root", "/", "--require-tls"},
                   opts);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("FTP"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(TestFtpServer::password()), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(TestFtpServer::password()), std::string::npos);
    // No command the plain server received may be PASS, so the password never crossed the
    // unencrypted connection.
    for (const auto& cmd : plain.Commands()) EXPECT_NE(cmd.substr(0, 4), "PASS");
    // The failed run published nothing: no manifest reached the server.
    EXPECT_FALSE(fs::exists(plain.home() / "Update.inf"));
}

}  // namespace
}  // namespace kestrun::test
