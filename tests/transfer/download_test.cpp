// download_test.cpp -- TdmTools::DownloadFileViaHTTP and its HTTP client against local servers.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <sys/stat.h>

#include <csignal>

#include <cstdlib>
#include <sstream>

#include "http_fixture.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/os.h"
#include "tools/dm_tools.h"
#include "tools/http_client.h"
#include "tools/package_fetcher.h"
#include "tools/zip_extract.h"
#include "tools/transfer_caps.h"
#include "zip_maker.h"

namespace kestrun::test {
namespace {

// Builds n bytes from the position alone, so the same n always gives the same bytes and a body can
// be compared with what was served. For k = 1 the byte is 131; for k = 128 it is (16768 + 1) &
// 0xFF = 129, because k >> 7 shifts the pattern once every 128 bytes.
std::string Filler(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t k = 0; k < n; ++k) s[k] = static_cast<char>((k * 131 + (k >> 7)) & 0xFF);
    return s;
}

// Each test gets its own client, its own served and target folders, and one server over the served
// folder.
class Download : public ::testing::Test {
protected:
    // Tests write files into served after this runs, and those files are still fetched, so the
    // server reads the folder on each request rather than at start.
    void SetUp() override {
        // The client trusts the test CA here; RefusesServersItCannotTrust replaces this per case.
        tools.SetTlsSettings({TestPki::Get().caFile});
        tools.IdHTTP1->stallTimeoutSeconds = 1;  // keeps a stalled case short
        server = std::make_unique<TestHttpServer>(TestHttpServer::Options{served.str(), true});
    }

    // As the update module takes a download: a failure is shown to the user and gives false.
    bool FetchUrl(const std::string& url, const std::string& target, bool unzip,
                  const std::optional<ExpectedContent>& expected = std::nullopt) {
        // Only std::exception is caught, so Cancelled passes through to the caller, as
        // ACancelledDownloadLeavesNothingAndShowsNothing requires with EXPECT_THROW.
        try {
            return tools.DownloadFileViaHTTP(url, target, unzip, expected);
        } catch (const std::exception&) {
            // Records the text for the exception in flight, so a test can check what a user would
            // read; tests compare shown.size() before and after to count failures.
            shown.push_back(CurrentErrorText());
            return false;
        }
    }
    // Fetch takes a path on the fixture's own server; FetchUrl takes a whole URL for other servers
    // or hand-made addresses.
    bool Fetch(const std::string& urlPath, const fs::path& target, bool unzip,
               const std::optional<ExpectedContent>& expected = std::nullopt) {
        return FetchUrl(server->url(urlPath), target.string(), unzip, expected);
    }

    // It lives across all fetches of a test, so callbacks, TLS settings and the open connection
    // carry from one case to the next unless a test resets them.
    TdmTools tools;
    std::vector<std::string> shown;  // what the user was shown, one text per failure
    TempDir served, dest;
    // Declared last, so it is destroyed first and stops serving before the served and dest folders
    // are removed.
    std::unique_ptr<TestHttpServer> server;
};

TEST_F(Download, FetchesAFileAndUnpacksAnArchiveIntoNewFolders) {
    WriteZip(served / "bin" / "Orvelin.exe.zip", {{"Orvelin.exe", "program", true, 0755}});
    WriteFile(served / "Update.inf", "\\Orvelin.exe;X;7\r\n");
    TestHttpServer plain(TestHttpServer::Options{served.str()});
    // The same two fetches run against both servers; each pass gets a fresh TempDir so the two do
    // not see each other's files.
    for (TestHttpServer* s : {server.get(), &plain}) {
        SCOPED_TRACE(s->url("/"));
        TempDir to;
        // The target's folders a/b do not exist yet; unpacking must create them and write the
        // entry under the target's name.
        EXPECT_TRUE(FetchUrl(s->url("/bin/Orvelin.exe.zip"), (to / "a" / "b" / "Orvelin.exe").string(), true));
        EXPECT_EQ(ReadFile(to / "a" / "b" / "Orvelin.exe"), "program");
        // Only the entry is left in the folder, not the downloaded archive.
        EXPECT_EQ(ListFolder(to / "a" / "b"), std::vector<std::string>{"Orvelin.exe"});
        if (!kOnWindows) {  // Windows has no mode bits
            struct stat st {};
            stat((to / "a" / "b" / "Orvelin.exe").string().c_str(), &st);
            // The mode bits stored in the archive entry (0755) must reach the unpacked file.
            EXPECT_EQ(st.st_mode & 0777, 0755u);
        }

        EXPECT_TRUE(FetchUrl(s->url("/Update.inf"), (to / "Update.inf").string(), false));
        EXPECT_EQ(ReadFile(to / "Update.inf"), "\\Orvelin.exe;X;7\r\n");
        // Without unzip the file lands as is, with its CRLF kept, beside the folder made by the
        // first fetch.
        EXPECT_EQ(ListFolder(to.path()), (std::vector<std::string>{"Update.inf", "a"}));
    }
    // No failure text may appear in either pass.
    EXPECT_TRUE(shown.empty());
}

TEST_F(Download, FailuresShowTheCauseAndLeaveTheDiskAsItWas) {
    WriteFile(served / "notzip.zip", "just text");
    struct Case {
        const char* path;
        const char* fault;
        bool unzip;
        const char* message;  // the whole first line when it starts with "HTTP/"
    };
    // One case per row: a 404 whose error page stalls, an empty body that should be unpacked, and
    // a text file served as an archive.
    const std::vector<Case> cases = {
        // 404, 500, 302, a cut body and a stall are rows of the update run's fault table.
        {"/f.txt", "404stall", false, "HTTP/1.1 404 Not Found"},  // the error page is not waited for
        {"/f.txt.zip", "empty", true, "kann nicht gelesen werden"},
        {"/notzip.zip", "", true, "kann nicht gelesen werden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " " + c.path);
        server->ClearFaults();
        // *c.fault is false for the empty string, so the third case runs with no fault at all.
        if (*c.fault) server->SetFault(c.path, c.fault);
        TempDir to;
        WriteFile(to / "f.txt", "old");
        const std::size_t before = shown.size();
        // Each case fails twice: once over an existing file and once into a folder that does not
        // exist yet.
        EXPECT_FALSE(Fetch(c.path, to / "f.txt", c.unzip));
        EXPECT_FALSE(Fetch(c.path, to / "new" / "f.txt", c.unzip));
        // Exactly one text per failed fetch; ASSERT stops the case so the index loop below cannot
        // read past the end.
        ASSERT_EQ(shown.size(), before + 2);
        for (std::size_t i = before; i < shown.size(); ++i) {
            // rfind with position 0 only matches at the start, so this is a starts-with test on
            // "HTTP/".
            if (std::string(c.message).rfind("HTTP/", 0) == 0) {
                // The status line as it came, then the address and the cause in words.
                EXPECT_EQ(shown[i].substr(0, shown[i].find("\r\n")), c.message);
                EXPECT_NE(shown[i].find("\r\nDie Adresse " + server->url(c.path) +
                                        " kann nicht abgerufen werden: nicht gefunden (HTTP 404)"),
                          std::string::npos)
                    << shown[i];
            } else
                EXPECT_NE(shown[i].find(c.message), std::string::npos) << shown[i];
        }
        // The old content must survive both failed attempts, whatever the fault.
        EXPECT_EQ(ReadFile(to / "f.txt"), "old");
        // A failed request leaves no folder behind; a failed unpacking may keep the new folder.
        if (std::string(c.message) != "kann nicht gelesen werden") {
            // For a failed request the "new" folder must not have been made; the unpacking cases
            // may keep it, so they skip this check.
            EXPECT_EQ(ListFolder(to.path()), std::vector<std::string>{"f.txt"}) << c.message;
        }
    }
}

// Every body has a cap: a package's comes from the manifest's size of its file, a plain file
// with a manifest size must have exactly that size, anything else (the stored manifest, the
// updater's archive) has the manifest's cap. Past the cap the transfer stops at once.
TEST_F(Download, BodiesPastTheirCapStopAtOnceAndLeaveNothing) {
    // The size 1000 sets the cap for package cases and the exact size for plain-file cases; the
    // MD5 is never reached because the cap stops each transfer first.
    const ExpectedContent small{Md5Hex(std::string(1000, 'x')), 1000};
    // One byte more than PackageCap(10) is the smallest body that must be refused for a package
    // listed at 10 bytes.
    WriteFile(served / "fat.zip", std::string(static_cast<std::size_t>(PackageCap(10)) + 1, 'z'));
    WriteFile(served / "long.txt", std::string(1001, 'x'));
    struct Case {
        const char* label;
        const char* path;
        const char* fault;
        bool unzip;
        std::optional<ExpectedContent> expected;
        std::int64_t cap;
    };
    const std::vector<Case> cases = {
        {"package without end", "/p.zip", "endless", true, small, PackageCap(1000)},
        {"package announcing 1 TB", "/p.zip", "endlesslength", true, small, PackageCap(1000)},
        {"package one byte past its cap", "/fat.zip", "", true, ExpectedContent{small.md5, 10}, PackageCap(10)},
        {"plain file without end", "/f.txt", "endless", false, small, 1000},
        {"plain file one byte longer than listed", "/long.txt", "", false, small, 1000},
        {"manifest announcing 1 TB", "/Update.inf", "endlesslength", false, std::nullopt, kMaxManifestBytes},
        {"archive without manifest size announcing 1 TB", "/kestrun.zip", "endlesslength", true, std::nullopt,
         kMaxManifestBytes},
    };
    // For a listed size of 1000 the package cap is 1000 + 15 + 65536 = 66551 bytes.
    EXPECT_EQ(PackageCap(1000), 1000 + 15 + 65536);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        server->ClearFaults();
        if (*c.fault) server->SetFault(c.path, c.fault);
        TempDir to;
        WriteFile(to / "f", "old");
        // Every case must fail, with the target's old content untouched and no other file left.
        EXPECT_FALSE(Fetch(c.path, to / "f", c.unzip, c.expected));
        ASSERT_FALSE(shown.empty());
        const std::string last = shown.back();
        EXPECT_NE(last.find(server->url(c.path)), std::string::npos) << last;
        // The message names the cap in bytes, e.g. "Grenze von 1000 Bytes" for the plain file
        // listed at 1000 that arrives with 1001.
        EXPECT_NE(last.find("Grenze von " + std::to_string(c.cap) + " Bytes"), std::string::npos) << last;
        EXPECT_EQ(ListFolder(to.path()), std::vector<std::string>{"f"});
        EXPECT_EQ(ReadFile(to / "f"), "old");
    }
}

// A file that cannot be written (here: past the process's file size limit) is named as the
// file being installed, not as the hidden temporary file it is written through.
TEST_F(Download, AWriteErrorNamesTheFileBeingInstalled) {
#ifdef _WIN32
    KESTRUN_LINUX_ONLY("a file size limit (RLIMIT_FSIZE) makes the write error");
#else
    // 300000 bytes is three times the 100000-byte file size limit set below, so the plain download
    // must hit the limit.
    WriteFile(served / "big.bin", Filler(300000));
    WriteZip(served / "big.bin.zip", {{"big.bin", std::string(300000, '\0'), true}});  // small package, big entry
    ASSERT_LT(fs::file_size(served / "big.bin.zip"), 20000u);
    // The limits are saved so they can be restored; a lowered limit left in place would break
    // later writes in the test program.
    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    // By default SIGXFSZ ends the process when a write passes the limit; ignoring it makes the
    // write fail with an error the client can report.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    for (bool unzip : {false, true}) {
        SCOPED_TRACE(unzip ? "entry" : "download");
        TempDir to;
        // Only the soft limit is lowered, so it can be raised back to the saved value without
        // privileges.
        struct rlimit small = saved;
        small.rlim_cur = 100000;
        setrlimit(RLIMIT_FSIZE, &small);
        const bool ok = Fetch(unzip ? "/big.bin.zip" : "/big.bin", to / "big.bin", unzip);
        // Restored right after the fetch, before gtest or TempDir write anything.
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_FALSE(ok);
        ASSERT_FALSE(shown.empty());
        const std::string last = shown.back();
        EXPECT_NE(last.find("Die Datei " + (to / "big.bin").string() + " kann nicht geschrieben werden"),
                  std::string::npos) << last;
        // The message must not name the hidden temporary file, whose name contains ".kestrun-".
        EXPECT_EQ(last.find(".kestrun-"), std::string::npos) << last;
        // The partly written file must be gone, leaving the folder empty.
        EXPECT_TRUE(fs::is_empty(to.path()));
    }
    signal(SIGXFSZ, oldHandler);
#endif
}

// A zero-length body still succeeds and replaces the old content with an empty file.
TEST_F(Download, AnEmptyBodyMakesAnEmptyFile) {
    server->SetFault("/e.txt", "empty");
    WriteFile(dest / "e.txt", "old");
    EXPECT_TRUE(Fetch("/e.txt", dest / "e.txt", false));
    EXPECT_EQ(ReadFile(dest / "e.txt"), "");
}

TEST_F(Download, RefusesServersItCannotTrust) {
    WriteFile(served / "f.txt", "data");
    struct Case {
        const char* label;
        TestHttpServer::Options options;
        // An empty CA file leaves the client with the system's trust store, which does not hold
        // the test CA.
        std::string caFile;
    };
    // A certificate from another CA and a server speaking only TLS 1.1 are rows of the update
    // run's fault table.
    const std::vector<Case> cases = {
        {"test CA not trusted by the system", {served.str(), true, false, ""}, ""},
        {"CAFile of the other CA", {served.str(), true, false, ""}, TestPki::Get().otherCaFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A server of its own per case, as each row has its own options.
        TestHttpServer s(c.options);
        tools.SetTlsSettings({c.caFile});
        EXPECT_FALSE(FetchUrl(s.url("/f.txt"), (dest / "f.txt").string(), false));
        // A refused server must leave no file at the target.
        EXPECT_FALSE(fs::exists(dest / "f.txt"));
        ASSERT_FALSE(shown.empty());
        // The failure names the address that could not be reached.
        EXPECT_NE(shown.back().find(s.url("/f.txt")), std::string::npos);
    }
}

// Checks the two progress callbacks separately: either, both or neither may be set, and each must
// be called only if set.
TEST_F(Download, ReportsProgressThroughEachCallbackThatIsSet) {
    const std::string body(300000, 'p');
    WriteFile(served / "p.bin", body);
    server->SetFault("/chunked.bin", "chunked");  // 200000 filler bytes without a length
    struct Case {
        const char* path;
        bool count, max;
        std::int64_t size, announced;
    };
    const std::vector<Case> cases = {
        {"/p.bin", true, true, 300000, 300000},
        {"/chunked.bin", true, true, 200000, 0},
        {"/p.bin", true, false, 300000, 300000},
        {"/p.bin", false, true, 300000, 300000},
        {"/p.bin", false, false, 300000, 300000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.count ? " count" : "") + (c.max ? " max" : ""));
        std::vector<std::int64_t> counts, maxes;
        // Reset on each case because tools keeps its callbacks from the previous case.
        tools.fHTTPStatusCallback = nullptr;
        tools.fHTTPStatusCallbackMax = nullptr;
        if (c.count) tools.fHTTPStatusCallback = [&](std::int64_t v) { counts.push_back(v); };
        if (c.max) tools.fHTTPStatusCallbackMax = [&](std::int64_t v) { maxes.push_back(v); };
        EXPECT_TRUE(Fetch(c.path, dest / "p.bin", false));
        EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(dest / "p.bin")), c.size);
        if (c.count) {
            // At least a start, a running count and the final signal.
            ASSERT_GE(counts.size(), 3u);
            EXPECT_EQ(counts.front(), 0);
            // The last count before the final value equals the body's size; the final value is 1,
            // in both cases.
            EXPECT_EQ(counts[counts.size() - 2], c.size);
            EXPECT_EQ(counts.back(), 1);
            // The counts rise without going back, leaving out the final 1 that follows the full
            // size.
            EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end() - 1));
        }
        if (c.max) {
            // The max callback gets the announced length, 0 when the body is chunked with no
            // length, then 1 at the end.
            EXPECT_EQ(maxes, (std::vector<std::int64_t>{c.announced, 1}));
        } else {
            EXPECT_TRUE(maxes.empty());
        }
        if (!c.count) {
            EXPECT_TRUE(counts.empty());
        }
    }
}

// Each case gives the path as a caller writes it, the file's name on disk, and the exact path the
// server must receive.
TEST_F(Download, EncodesThePathAsTheServerExpects) {
    struct Case {
        std::string urlPath;  // as a caller assembles it: backslashes, spaces, letters as they are
        std::string onDisk;
        std::string requested;
    };
    // For example "\\dir\\a b.txt" must become "/dir/a%20b.txt": backslashes turn into slashes and
    // the space into %20, while letters outside ASCII go out as percent-encoded UTF-8.
    const std::vector<Case> cases = {
        {"\\dir\\a b.txt", "dir/a b.txt", "/dir/a%20b.txt"},
        {"/Übersicht ä.txt", "Übersicht ä.txt", "/%C3%9Cbersicht%20%C3%A4.txt"},
        {"/x#1+2%.txt", "x#1+2%.txt", "/x%231%2B2%25.txt"},
        {"/*<>\"{}|^[]`.txt", "*<>\"{}|^[]`.txt", "/%2A%3C%3E%22%7B%7D%7C%5E%5B%5D%60.txt"},
        {"/keep-_.~!$&'(),;=@:.txt", "keep-_.~!$&'(),;=@:.txt", "/keep-_.~!$&'(),;=@:.txt"},
        // A name is never read as a query.
        {"/dir/what?.txt", "dir/what?.txt", "/dir/what%3F.txt"},
        {"/what?x=%41", "what?x=%41", "/what%3Fx=%2541"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        // Windows allows none of * < > " | ? in a name: those cases need the Linux file system.
        if (kOnWindows && c.onDisk.find_first_of("*<>\"|?") != std::string::npos) continue;
        WriteFile(served.path() / U8(c.onDisk), "content of " + c.onDisk);
        // Built by hand rather than through server->url, so the path reaches the client exactly as
        // a caller wrote it.
        std::string url = "https://" + server->hostPort() + c.urlPath;
        EXPECT_TRUE(FetchUrl(url, (dest / "got.txt").string(), false));
        EXPECT_EQ(ReadFile(dest / "got.txt"), "content of " + c.onDisk);
        // The last request line the server saw must match byte for byte, so characters kept as is
        // (as in the keep-_.~ case) are checked as well as the encoded ones.
        EXPECT_EQ(server->Requests().back(), c.requested);
    }
}

// Upper-cases ASCII letters only, by subtracting 32 ('a' 97 becomes 'A' 65); any other byte,
// including UTF-8 ones, is left unchanged.
std::string Upper(std::string s) {
    for (char& ch : s)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    return s;
}

TEST_F(Download, MovesFilesInUseAsideBeforeReplacingThem) {
    // This test program's own name ("transfer_tests.exe" on Windows, whose extension makes way
    // for ".old"); the files below are stand-ins in a folder of their own, not the program itself.
    const fs::path exe = platform::PathFromUtf8(platform::ExecutablePath()).filename();
    // The program's own name in upper case, so the match below must ignore case.
    const std::string own = Upper(platform::Utf8FromPath(exe));
    // For "transfer_tests.exe" the aside name is "TRANSFER_TESTS.old": the extension is dropped
    // and ".old" appended.
    const std::string ownAside = Upper(platform::Utf8FromPath(exe.stem())) + ".old";
    struct Case {
        std::string name;
        std::string aside;
        bool moved;
    };
    const std::vector<Case> cases = {
        {own, ownAside, true},  // this test program's own name, other case
        {"LIBEAY32.DLL", "LIBEAY32.old", true},
        {"ssleay32.dll", "ssleay32.old", true},
        {"msvcr100.dll", "msvcr100.old", true},
        {"readme.txt", "readme.old", false},
    };
    for (bool unzip : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (unzip ? " from an archive" : ""));
            TempDir to;
            // A file standing for the running one, and a stale aside file that a move must
            // replace.
            WriteFile(to / c.name, "running");
            WriteFile(to / c.aside, "stale");
            if (unzip)
                WriteZip(served / (c.name + ".zip"), {{c.name, "fresh"}});
            else
                WriteFile(served / c.name, "fresh");
            EXPECT_TRUE(Fetch("/" + c.name + (unzip ? ".zip" : ""), to / c.name, unzip));
            EXPECT_EQ(ReadFile(to / c.name), "fresh");
            // A moved file's old content now sits in the aside file; readme.txt is not moved, so
            // its stale aside file stays.
            EXPECT_EQ(ReadFile(to / c.aside), c.moved ? "running" : "stale");
            // Two files in all: no temporary file or extra copy is left.
            EXPECT_EQ(ListFolder(to.path()).size(), 2u);
        }
    }
}

TEST_F(Download, AnExpectedContentKeepsUncheckedFilesOut) {
    const std::string fresh = "fresh program";
    const ExpectedContent good{Md5Hex(fresh), static_cast<std::int64_t>(fresh.size())};
    // The entry's name differs in case from the target and comes with an extra entry that must not
    // be installed.
    WriteZip(served / "right.zip", {{"LIBEAY32.DLL", fresh}, {"extra.dll", "unchecked"}});
    // Same name, different content, so the check against the expected content must reject it.
    WriteZip(served / "tampered.zip", {{"libeay32.dll", "evil program!"}});
    WriteZip(served / "missing.zip", {{"other.dll", fresh}});
    WriteFile(served / "plain.dll", fresh);
    struct Case {
        const char* path;
        bool unzip;
        ExpectedContent expected;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"/tampered.zip", true, good, false},
        {"/missing.zip", true, good, false},  // the old file exists, yet nothing was installed
        {"/plain.dll", false, {Md5Hex("x"), good.size}, false},
        {"/plain.dll", false, good, true},
        {"/right.zip", true, good, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TempDir to;
        WriteFile(to / "libeay32.dll", "running");
        // Each case's result must match ok exactly, in both directions.
        EXPECT_EQ(Fetch(c.path, to / "libeay32.dll", c.unzip, c.expected), c.ok);
        if (c.ok) {
            EXPECT_EQ(ReadFile(to / "libeay32.dll"), fresh);
            EXPECT_EQ(ReadFile(to / "libeay32.old"), "running");
            // The aside file takes the target's own case, "libeay32.old", and extra.dll from the
            // archive is not there.
            EXPECT_EQ(ListFolder(to.path()), (std::vector<std::string>{"libeay32.dll", "libeay32.old"}));
        } else {
            EXPECT_EQ(ListFolder(to.path()), std::vector<std::string>{"libeay32.dll"});
            EXPECT_EQ(ReadFile(to / "libeay32.dll"), "running");
            ASSERT_FALSE(shown.empty());
            // The failure text names the file being installed.
            EXPECT_NE(shown.back().find("libeay32.dll"), std::string::npos) << shown.back();
        }
    }
}

TEST_F(Download, KeepsTheConnectionUntilDisconnected) {
    WriteFile(served / "a.txt", "a");
    EXPECT_TRUE(Fetch("/a.txt", dest / "a.txt", false));
    EXPECT_TRUE(Fetch("/a.txt", dest / "a.txt", false));
    // After two fetches the client still holds an open connection.
    EXPECT_TRUE(tools.IdHTTP1->Connected());
    EXPECT_TRUE(tools.HttpDisconnect());
    EXPECT_FALSE(tools.IdHTTP1->Connected());
    EXPECT_TRUE(Fetch("/a.txt", dest / "a.txt", false));
    auto log = server->RequestLog();
    ASSERT_EQ(log.size(), 3u);
    // The first two requests share a connection; the one after HttpDisconnect uses a new one.
    EXPECT_EQ(log[0].connection, log[1].connection);
    EXPECT_NE(log[1].connection, log[2].connection);
}

TEST_F(Download, SendsTheFixedHeadersKeepsCookiesAndIgnoresProxySettings) {
    WriteFile(served / "a.txt", "a");
    server->SetFault("/a.txt", "setcookie");
    WriteFile(served / "b.txt", "b");
    // Every proxy variable points to a local address the fetch would fail through if the client
    // used it.
    for (const char* var : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) setenv(var, "http://127.0.0.1:9", 1);
    EXPECT_TRUE(Fetch("/a.txt", dest / "a.txt", false));
    EXPECT_TRUE(Fetch("/b.txt", dest / "b.txt", false));
    // Cleared straight away so no later test inherits them.
    for (const char* var : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(var);
    auto log = server->RequestLog();
    ASSERT_EQ(log.size(), 2u);
    for (auto& r : log) {
        EXPECT_EQ(r.headers["user-agent"], "Mozilla/3.0 (compatible; Indy Library)");
        EXPECT_EQ(r.headers["accept"], "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    }
    // The first request carries no cookie; the second sends the one the first response set.
    EXPECT_EQ(log[0].headers.count("cookie"), 0u);
    EXPECT_EQ(log[1].headers["cookie"], "kestrun_test=crumb");
}

TEST_F(Download, ACancelledDownloadLeavesNothingAndShowsNothing) {
    server->SetFault("/slow.bin", "slow");
    WriteFile(dest / "slow.bin", "old");
    // Cancels as soon as the first bytes arrive, while the slow body is still coming.
    tools.fHTTPStatusCallback = [&](std::int64_t count) {
        if (count > 0) tools.RequestCancel();
    };
    // Cancelled is thrown out of Fetch instead of turning into false, since FetchUrl catches only
    // std::exception.
    EXPECT_THROW(Fetch("/slow.bin", dest / "slow.bin", false), Cancelled);
    EXPECT_TRUE(shown.empty());
    // Only the old file is left, with its content unchanged.
    EXPECT_EQ(ListFolder(dest.path()), std::vector<std::string>{"slow.bin"});
    EXPECT_EQ(ReadFile(dest / "slow.bin"), "old");
}

// Packages beyond the free connections wait for one; their connect and stall time-outs start
// only when they get it, so a long wait for a busy connection fails nothing.
TEST_F(Download, PackagesWaitingForAConnectionAreNotTimedOut) {
    // With one connection and four packages of about 0.75 s each, the last one waits about 2.25 s,
    // well past this 1 s limit, and must still succeed.
    tools.IdHTTP1->connectTimeoutSeconds = 1;  // the stall limit is 1 s too
    std::vector<PackageRequest> requests;
    std::vector<std::string> contents;
    for (int k = 0; k < 4; ++k) {
        const std::string name = "p" + std::to_string(k) + ".zip";
        contents.push_back(Filler(60000 + static_cast<std::size_t>(k)));
        WriteFile(served / name, contents.back());
        server->SetFault("/" + name, "slow");  // about 0.75 s each
        requests.push_back({server->url("/" + name), (dest / name).string(), 70000, 60000});
    }
    TPackageFetcher fetcher(tools, requests, /*connections=*/1);
    for (std::size_t k = 0; k < requests.size(); ++k) {
        try {
            // Take(k) yields package k; its content starts at offset() within the file at path().
            auto body = fetcher.Take(k);
            EXPECT_EQ(ReadFile(body.path()).substr(static_cast<std::size_t>(body.offset())), contents[k]) << k;
        } catch (...) {
            // Any failure is reported with its package number instead of ending the test.
            FAIL() << "package " << k << ": " << CurrentErrorText();
        }
    }
}

// The stall rule misses a server that drips a few bytes a second; the pace rule ends such a
// transfer (here with its window shortened from 120 to 3 seconds), while a slow but honest link
// completes. Both the one-by-one client and the packages run ahead are held to it.
TEST_F(Download, ThePaceRuleEndsADrippedTransferAndSparesASlowLink) {
    // A 3-second window keeps the drip case short.
    tools.IdHTTP1->slowWindowSeconds = 3;
    // A 30 s stall limit rules out the stall rule, so only the pace rule can end the drip.
    tools.IdHTTP1->stallTimeoutSeconds = 30;
    const std::string body = Filler(100000);
    WriteFile(served / "p.bin", body);
    struct Case {
        const char* fault;
        bool completes;
    };
    for (const Case& c : {Case{"drip", false}, Case{"throttle", true}}) {
        SCOPED_TRACE(c.fault);
        server->SetFault("/p.bin", c.fault);
        // The target sits in a folder named after the fault, so the drip case can check afterwards
        // that the folder was never made.
        const fs::path target = dest / c.fault / "p.bin";
        const bool fetched = Fetch("/p.bin", target, false);
        EXPECT_EQ(fetched, c.completes) << (shown.empty() ? "" : shown.back());
        if (c.completes) {
            EXPECT_EQ(ReadFile(target), body);
        }
        std::string fetcherError;
        {
            TPackageFetcher fetcher(
                tools, std::vector<PackageRequest>{{server->url("/p.bin"), target.string(), 200000, 100000}});
            try {
                auto taken = fetcher.Take(0);
                EXPECT_EQ(ReadFile(taken.path()).substr(static_cast<std::size_t>(taken.offset())), body);
            } catch (const std::exception&) {
                fetcherError = CurrentErrorText();
            }
        }
        // The package fetcher must fail exactly when the one-by-one client does.
        EXPECT_EQ(fetcherError.empty(), c.completes) << fetcherError;
        if (c.completes) continue;
        // The one-by-one client and the package fetcher must both name the address and the pace
        // limit in their texts.
        for (const std::string& text : {shown.back(), fetcherError}) {
            EXPECT_NE(text.find("Die Adresse " + server->url("/p.bin") + " kann nicht abgerufen werden"),
                      std::string::npos) << text;
            EXPECT_NE(text.find("weniger als 1024 Bytes pro Sekunde im Mittel über 3 Sekunden"), std::string::npos)
                << text;
        }
        EXPECT_FALSE(fs::exists(dest / c.fault)) << "nothing is left of a dripped transfer";
    }
}

TEST(HttpClient, GetKeepsTheBodyInMemoryUpToALimit) {
    TempDir served;
    WriteFile(served / "doc.txt", std::string(5000, 'd'));
    TestHttpServer server(TestHttpServer::Options{served.str()});
    THttpClient client;
    // A body of exactly the limit (5000 bytes) is returned whole; one byte less as limit throws
    // Error.
    EXPECT_EQ(client.Get(server.url("/doc.txt"), 5000), std::string(5000, 'd'));
    EXPECT_THROW(client.Get(server.url("/doc.txt"), 4999), Error);
    // A scheme other than HTTP(S) is refused with Error.
    EXPECT_THROW(client.Get("ftp://" + server.hostPort() + "/doc.txt", 5000), Error);
    try {
        client.Get(server.url("/missing.txt"), 5000);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        // On a 404 the error text is the status line alone.
        EXPECT_STREQ(e.what(), "HTTP/1.1 404 Not Found");
    }
}

}  // namespace
}  // namespace kestrun::test
