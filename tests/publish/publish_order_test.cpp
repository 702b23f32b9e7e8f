// publish_order_test.cpp -- what clients see while a publication runs: every file goes up under a
// hidden temporary name and only then takes its place, the manifest last; a publication that fails
// or is stopped leaves the release that was in force, and the next one repairs what it left.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <optional>

#include "publish_support.h"

namespace kestrun::test {
namespace {

bool IsTemporary(const std::string& path) {
    const std::string name = path.substr(path.find_last_of('/') + 1);
    return name.rfind(".kestrun-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".tmp";
}

// Release 1 and release 2 of a small client: a large file first in the list, a dozen more, one
// file that leaves with release 2 and one that arrives with it.
void WriteRelease(const fs::path& master, int release) {
    const auto seed = static_cast<unsigned>(release * 100);
    WriteFile(master / "a-gross.bin", RandomBytes(4 << 20, seed));
    for (int i = 0; i < 12; ++i) {
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        WriteFile(master / ("f" + n + ".bin"), RandomBytes(100000, seed + static_cast<unsigned>(i) + 1));
    }
    WriteFile(master / "Sub" / "text.txt", "Release " + std::to_string(release) + "\r\n");
    if (release == 1) {
        WriteFile(master / "Sub" / "alt.txt", "leaves with release 2");
    } else {
        fs::remove(master / "Sub" / "alt.txt");
        WriteFile(master / "Sub" / "neu.txt", "arrives with release 2");
    }
}

// The master folder's files as a client installs them: without the manifest the publisher writes there.
FileMap Release(const fs::path& master) {
    FileMap files = FilesBelow(master);
    files.erase("Update.inf");
    return files;
}

TEST(PublicationOrder, FilesGoUpHiddenAndTakeTheirPlacesBeforeTheManifestAndRemovalsComeLast) {
    TestFtpServer ftp;
    ClientWorld w(FtpSite::Of(ftp));
    const std::string key = (w.dir / "key.pem").string();
    ASSERT_EQ(RunProcess({KESTRUN_PUBLISH_PATH, "--generate-key", key}).exitCode, 0);
    WriteRelease(w.master, 1);
    ProcessResult r = w.TryPublish(true, {"--sign-key", key});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    WriteRelease(w.master, 2);
    ftp.ClearCommands();
    r = w.TryPublish(false, {"--sign-key", key});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    const std::vector<std::string> cmds = ftp.Commands();
    auto first = [&](const std::string& prefix) {
        return std::find_if(cmds.begin(), cmds.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }) -
               cmds.begin();
    };
    auto last = [&](const std::string& prefix) {
        return cmds.rend() -
               std::find_if(cmds.rbegin(), cmds.rend(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }) -
               1;
    };
    // Every upload is a temporary file; all of them precede the first rename.
    for (const auto& name : ftp.Arguments("STOR")) EXPECT_TRUE(IsTemporary(name)) << name;
    EXPECT_LT(last("STOR "), first("RNFR "));
    // The places are taken in list order, the signature and the manifest after every package,
    // the checksum last.
    const std::string root = "/NOLK/demo/Update/";
    std::vector<std::string> placed;
    for (const auto& to : ftp.Arguments("RNTO"))
        if (!IsTemporary(to)) placed.push_back(to);
    std::vector<std::string> want{root + "a-gross.bin.zip"};
    for (int i = 0; i < 12; ++i) want.push_back(root + "f" + (i < 10 ? "0" : "") + std::to_string(i) + ".bin.zip");
    want.insert(want.end(), {root + "Sub/neu.txt.zip", root + "Sub/text.txt.zip", root + "Update.inf.sig",
                             root + "Update.inf", "/NOLK/demo/Update/../update.md5"});
    EXPECT_EQ(placed, want);
    // The package of the file that left goes only once the new manifest is in force.
    EXPECT_GT(first("DELE " + root + "Sub/alt.txt.zip"), first("RNTO " + root + "Update.inf"));
    EXPECT_EQ(w.LeftOnServer(), std::vector<std::string>{});

    FileMap installed;
    r = w.UpdateNewClient(&installed);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(installed == Release(w.master)) << Difference(installed, Release(w.master));
}

// A package that has already gone from the server counts as deleted, so a publication that
// removes it still completes, and so does the one after.
TEST(PublicationOrder, APackageAlreadyGoneCountsAsDeleted) {
    if (const std::string why = TestVsftpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    TestVsftpd ftp{TestVsftpd::Options{}};
    ClientWorld w(FtpSite::Of(ftp));
    WriteRelease(w.master, 1);
    ProcessResult r = w.TryPublish(true);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    fs::remove(w.site.folder / "Sub" / "alt.txt.zip");
    WriteRelease(w.master, 2);
    r = w.TryPublish(false);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    FileMap installed;
    r = w.UpdateNewClient(&installed);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(installed == Release(w.master)) << Difference(installed, Release(w.master));
}

enum class Stop { None, Interrupt, Terminate, Kill };

// Runs kestrun-publish and, for a stop, waits for the nth progress text that begins with `at`,
// holds the process there and sends the signal. Returns the exit status (-1: killed) and its
// standard error.
std::pair<int, std::string> PublishStopped(const ClientWorld& w, bool full, Stop stop, const std::string& at, int nth) {
    if (stop == Stop::None) {
        ProcessResult r = w.TryPublish(full);
        return {r.exitCode, r.out + r.err};
    }
    const fs::path errFile = w.dir / "publish.err";
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$KESTRUN_TEST_ERR\""};
    for (const auto& a : w.PublishArgs(full)) argv.push_back(a);
    ProcessOptions opts = w.PublishOptions();
    opts.env["KESTRUN_TEST_ERR"] = errFile.string();
    BackgroundProcess p(argv, opts);
    try {
        for (int seen = 0; seen < nth;) {
            if (p.ReadLine(std::chrono::seconds(60)).rfind(at, 0) == 0) ++seen;
        }
    } catch (const std::exception&) {
        ADD_FAILURE() << "the publication ended before its text \"" << at << "\" came " << nth << " times";
    }
    // Held at once, so the signal lands where the text was printed.
    p.Kill(SIGSTOP);
    p.Kill(stop == Stop::Interrupt ? SIGINT : stop == Stop::Terminate ? SIGTERM : SIGKILL);
    p.Kill(SIGCONT);
    // The rest of its output, so that a full pipe never holds it up.
    try {
        for (;;) p.ReadLine(std::chrono::seconds(60));
    } catch (const std::exception&) {
    }
    const int status = p.Wait(std::chrono::seconds(60));
    return {status, fs::exists(errFile) ? ReadFile(errFile) : std::string()};
}

TEST(PublicationOrder, AnInterruptedPublicationLeavesTheReleaseInForceAndItsRetryInstallsTheNewOne) {
    struct Case {
        const char* name;
        bool vsftpd;
        TestFtpServer::Options faults;
        bool full;
        Stop stop;
        std::string at;  // the stop comes at the 3rd progress text that begins with this
        int status;
        std::vector<std::string> message;
        bool oldReleaseStays;  // a new client installs release 1 exactly before the retry
    };
    const std::vector<Case> cases{
        {"incremental, the server refuses a package's name once", false, {.refuse = "f05.bin.zip"}, false, Stop::None,
         "", 1, {"f05.bin.zip", "553", "zurückgenommen"}, true},
        // A new file's package replaces nothing: it is renamed with others in one request, then
        // alone once more before the publication gives up.
        {"incremental, the server refuses a new file's name twice", false, {.refuse = "neu.txt.zip", .refuseTimes = 2},
         false, Stop::None, "", 1, {"neu.txt.zip", "553", "zurückgenommen"}, true},
        {"incremental, the disk fills during an upload", false, {.diskFullAt = 2}, false, Stop::None, "", 1,
         {"a-gross.bin", "451 Failure writing to local file"}, true},
        {"incremental, Ctrl+C while the packages go up", true, {}, false, Stop::Interrupt, "Upload ", 130,
         {"abgebrochen", "zeigt weiter das bisherige Update", "temporären Dateien sind entfernt"}, true},
        {"incremental, SIGTERM while the packages go up", true, {}, false, Stop::Terminate, "Upload ", 143,
         {"abgebrochen", "zeigt weiter das bisherige Update"}, true},
        {"incremental, killed while the packages go up", true, {}, false, Stop::Kill, "Upload ", -1, {}, true},
        {"incremental, killed while the files take their places", true, {}, false, Stop::Kill, "Umbenennen ", -1, {},
         false},
        {"full, the server refuses a package's name once", false, {.refuse = "f05.bin.zip"}, true, Stop::None, "", 1,
         {"f05.bin.zip", "553"}, false},
        {"full, Ctrl+C while the packages go up", true, {}, true, Stop::Interrupt, "Upload ", 130,
         {"abgebrochen", "Löschauftrag"}, false},
        {"full, killed while the packages go up", true, {}, true, Stop::Kill, "Upload ", -1, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stop holds the process with SIGSTOP at the text it printed: Linux only.
        if (c.stop != Stop::None && kOnWindows) continue;
        std::optional<TestVsftpd> vsftpd;
        std::optional<TestFtpServer> fault;
        if (c.vsftpd) vsftpd.emplace(TestVsftpd::Options{});
        else fault.emplace(c.faults);
        ClientWorld w(c.vsftpd ? FtpSite::Of(*vsftpd) : FtpSite::Of(*fault));

        WriteRelease(w.master, 1);
        // Release 1 goes up on a server without faults: the faults are for the next one.
        {
            std::optional<TestFtpServer> clean;
            if (!c.vsftpd) clean.emplace(TestFtpServer::Options{.home = fault->home()});
            const std::string port = w.site.port;
            if (clean) w.site.port = clean->portText();
            ProcessResult r = w.TryPublish(true);
            w.site.port = port;
            ASSERT_EQ(r.exitCode, 0) << r.err;
        }
        const FileMap release1 = Release(w.master);

        WriteRelease(w.master, 2);
        const auto [status, text] = PublishStopped(w, c.full, c.stop, c.at, 3);
        EXPECT_EQ(status, c.status) << text;
        for (const auto& part : c.message) EXPECT_NE(text.find(part), std::string::npos) << text;
        EXPECT_EQ(text.find("Fertig!"), std::string::npos) << text;
        if (c.stop == Stop::Interrupt || c.stop == Stop::Terminate) {
            EXPECT_EQ(w.LeftOnServer(), std::vector<std::string>{});
            EXPECT_TRUE(fs::is_empty(w.tmp)) << "the publication's temporary folder is removed";
        }
        if (c.oldReleaseStays) {
            FileMap installed;
            ProcessResult r = w.UpdateNewClient(&installed);
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_TRUE(installed == release1) << "a new client installs the release in force:" << Difference(installed, release1);
        }

        // The same publication once more completes, and leaves nothing of the interrupted one.
        ProcessResult again = w.TryPublish(c.full);
        EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
        if (again.exitCode != 0) continue;
        EXPECT_NE(again.out.find("Fertig! Effektiv übertragen"), std::string::npos);
        EXPECT_EQ(w.LeftOnServer(), std::vector<std::string>{});
        FileMap installed;
        ProcessResult r = w.UpdateNewClient(&installed);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(installed == Release(w.master)) << "a new client installs release 2:"
                                                       << Difference(installed, Release(w.master));
    }
}

}  // namespace
}  // namespace kestrun::test
