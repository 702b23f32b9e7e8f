// converge_test.cpp -- after a failure, a kill or a signal, the next run converges to exactly the
// release with nothing of the updater's left behind; and a path that changes type between
// releases. Faults the tests cannot arrange with files are injected into system calls with strace.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <sstream>

#include "base/manifest.h"
#include "update_world.h"

namespace kestrun::test {
namespace {

constexpr auto npos = std::string::npos;
const std::string kClientIni = "[Tovenhall]\r\nSprache=de\r\n";

std::vector<ShippedFile> Release() {
    return {
        {"readme.txt", "Hallo Welt\r\n" + std::string(5000, 'x'), true, false},
        {"bin/tool.dat", std::string(70000, 't'), false, false},
        {"bin/deep/more.dat", "tiefer\n", true, false},
        {"neu/c.txt", "neu c\n", true, false},
        {"client.sh", "#!/bin/sh\n", true, true},
    };
}

// The updater's temporary files anywhere below the folder.
std::vector<std::string> Leftovers(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (IsUpdaterTempName(e.path().filename().string())) out.push_back(e.path().string());
    return out;
}

// The client folder holds exactly the release, its configuration, the stored manifest and the
// date, and nothing of the updater's temporary files.
void ExpectConverged(const UpdateWorld& w, const std::vector<ShippedFile>& files) {
    for (const auto& f : files) EXPECT_EQ(ReadFile(w.client / U8(f.rel)), f.content) << f.rel;
    EXPECT_EQ(ReadFile(w.client / "Update.inf"), w.manifest);
    EXPECT_NE(ReadFile(w.client / "client.ini").find("LastUpdateTest="), npos) << "the date is recorded";
    EXPECT_EQ(Leftovers(w.client), std::vector<std::string>{});
}

bool HaveStrace() { return fs::exists("/usr/bin/strace"); }

// kestrun-cli update under strace with these fault-injection options.
ProcessResult RunInjected(const UpdateWorld& w, const std::vector<std::string>& inject) {
    ProcessOptions opts = w.Options();
    // The leak checker cannot run under ptrace; the sanitizer build checks leaks everywhere else.
    opts.env["ASAN_OPTIONS"] = "detect_leaks=0";
    std::vector<std::string> argv{"/usr/bin/strace", "-f", "-o", "/dev/null"};
    argv.insert(argv.end(), inject.begin(), inject.end());
    argv.insert(argv.end(), {(w.client / "kestrun-cli").string(), "update", "--no-start"});
    return RunProcess(argv, opts);
}

// strace's path filter sees only a rename's source, which for the updater's writes is a random
// temporary name: the rename that puts `target` in place is found by its number in a traced run
// of an identical world, and counted again in the injected one. strace counts each thread's calls
// on their own, and installed files take their places on other threads: only the renames of the
// thread that made this one count (that thread's order is fixed).
std::string RenameNumberOf(const fs::path& target, const std::function<void(UpdateWorld&)>& arrange) {
    UpdateWorld probe;
    arrange(probe);
    const fs::path log = probe.dir.path() / "renames.log";
    ProcessOptions opts = probe.Options();
    opts.env["ASAN_OPTIONS"] = "detect_leaks=0";
    RunProcess({"/usr/bin/strace", "-f", "-qq", "-o", log.string(), "-e", "trace=rename",
                (probe.client / "kestrun-cli").string(), "update", "--no-start"},
               opts);
    const std::string wanted = ", \"" + (probe.client / target).string() + "\")";
    const std::string text = ReadFile(log);
    std::string thread;  // each line begins with the thread's id
    {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line) && thread.empty();)
            if (line.find("rename(") != npos && line.find(wanted) != npos) thread = line.substr(0, line.find(' '));
    }
    if (thread.empty()) return "";
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("rename(") == npos || line.substr(0, line.find(' ')) != thread) continue;
        ++number;
        if (line.find(wanted) != npos) return std::to_string(number);
    }
    return "";
}

struct FailureRow {
    const char* name;
    bool strace;  // the fault is injected with strace, a Linux tool
    // Returns the strace options that inject the fault, or {} when the fault is arranged with files.
    std::function<std::vector<std::string>(UpdateWorld&)> arrange;
    std::vector<std::string> message;  // in the first run's messages; "{client}" stands for the folder
};

// A first run meets the fault; the next one, without it, converges.
TEST(Converge, TheRunAfterAFailureCompletesTheReleaseAndLeavesNothing) {
    const std::vector<FailureRow> rows = {
        // Stored before the date, the manifest made the next run find nothing to do, forever.
        // The files are current already (only the manifest and the date are left to write), so
        // no other thread renames anything that the injection could meet instead.
        {"the date cannot be written", true,
         [](UpdateWorld& w) -> std::vector<std::string> {
             auto filesInPlace = [](UpdateWorld& world) {
                 for (const ShippedFile& f : Release()) {
                     fs::create_directories((world.client / U8(f.rel)).parent_path());
                     WriteFile(world.client / U8(f.rel), f.content);
                 }
             };
             filesInPlace(w);
             const std::string n = RenameNumberOf("client.ini", [&](UpdateWorld& probe) {
                 probe.Publish(Release());
                 WriteFile(probe.client / "client.ini", kClientIni);
                 filesInPlace(probe);
             });
             if (n.empty()) return {"--no-such-option-the-rename-was-not-found"};
             return {"-e", "inject=rename:error=EIO:when=" + n};
         },
         {"{client}/client.ini", "Input/output error"}},
        // A temporary file that cannot be removed is no silent success.
        {"no file can be removed", true,
         [](UpdateWorld&) -> std::vector<std::string> { return {"-e", "inject=unlink,unlinkat:error=EIO"}; },
         {"Die temporäre Datei {client}/", "kann nicht entfernt werden", "Input/output error"}},
        // Not "no such file": the real cause.
        {"a folder cannot be made", true,
         [](UpdateWorld& w) -> std::vector<std::string> {
             return {"-P", (w.client / "neu").string(), "-e", "inject=mkdir,mkdirat:error=ENOSPC"};
         },
         {"Der Ordner {client}/neu kann nicht angelegt werden", "No space left on device"}},
        // A kill right after the last install leaves packages in folders that are current.
        {"a killed run left temporary files in current folders", false,
         [](UpdateWorld& w) -> std::vector<std::string> {
             for (const auto& f : Release()) WriteFile(w.client / U8(f.rel), f.content);
             WriteFile(w.client / "bin" / ".kestrun-3141.download", "PK");
             WriteFile(w.client / "bin" / "deep" / ".kestrun-2718.tmp", "halb");
             WriteFile(w.client / ".kestrun-1618.download", "PK");
             return {};
         },
         {}},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.strace && kOnWindows) continue;
        UpdateWorld w;
        w.Publish(Release());
        WriteFile(w.client / "client.ini", kClientIni);
        const std::vector<std::string> inject = row.arrange(w);
        if (!inject.empty()) {
            if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
            const ProcessResult first = RunInjected(w, inject);
            if (first.err.find("PTRACE") != npos) GTEST_SKIP() << "no ptrace here: " << first.err;
            EXPECT_EQ(first.exitCode, 1) << first.out << first.err;
            EXPECT_EQ(first.err.find("Das Update ist beendet."), npos) << first.err;
            EXPECT_EQ(first.err.find("No such file or directory"), npos) << first.err;
            for (std::string m : row.message) {
                if (auto at = m.find("{client}"); at != npos) m.replace(at, 8, w.client.string());
                EXPECT_NE(first.err.find(m), npos) << "expected \"" << m << "\" in: " << first.err;
            }
        }
        const ProcessResult next = w.Run({"update", "--no-start"});
        ASSERT_EQ(next.exitCode, 0) << next.out << next.err;
        ExpectConverged(w, Release());
        // And the one after it has nothing left to do.
        w.ClearRequests();
        const ProcessResult again = w.Run({"update", "--no-start"});
        ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
        EXPECT_TRUE(w.PackageRequests().empty());
    }
}

// A disk that fails while a downloaded package is read: the message names the file being
// installed, in the program's words, not the server's address; the next run converges.
TEST(Converge, AReadErrorOfADownloadedPackageNamesTheFileBeingInstalled) {
#ifdef _WIN32
    KESTRUN_LINUX_ONLY("the read fault comes from an LD_PRELOAD shim");
#else
    UpdateWorld w;
    w.Publish(Release());
    WriteFile(w.client / "client.ini", kClientIni);
    ProcessOptions faulty;
    faulty.env["LD_PRELOAD"] = KESTRUN_READ_FAULT_SHIM;
    // The sanitizer build wants its runtime first; the shim only wraps two stdio calls.
    faulty.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    const ProcessResult first = w.Run({"update", "--no-start"}, faulty);
    EXPECT_EQ(first.exitCode, 1) << first.out << first.err;
    EXPECT_NE(first.err.find("Das heruntergeladene Paket für " + (w.client / "readme.txt").string() +
                             " kann nicht gelesen werden\r\nInput/output error"),
              npos)
        << first.err;
    EXPECT_EQ(first.err.find(w.primary->url("")), npos) << "a local fault is not the server's: " << first.err;
    // At most the bodies of packages cut off on their way, for the next run to continue.
    for (const std::string& left : Leftovers(w.client))
        EXPECT_TRUE(IsPartialBodyName(fs::path(left).filename().string())) << left;

    const ProcessResult next = w.Run({"update", "--no-start"});
    ASSERT_EQ(next.exitCode, 0) << next.out << next.err;
    ExpectConverged(w, Release());
#endif
}

// SIGINT, SIGTERM and SIGHUP cancel the run: every file stays old or new, no temporary file is
// left, the text says so, and the status names the signal as a shell would.
TEST(Converge, SignalsCancelTheRunAndLeaveEachFileOldOrNew) {
#ifdef _WIN32
    KESTRUN_LINUX_ONLY("POSIX signals; Windows has console control events (cancel_signals_windows.cpp)");
#else
    std::vector<ShippedFile> files;
    for (int k = 0; k < 40; ++k)
        files.push_back({"teil" + std::to_string(k % 4) + "/f" + std::to_string(k) + ".dat",
                         Filler(30000, static_cast<unsigned>(k)), false, false});
    struct Case {
        int sig;
        const char* name;
    };
    for (const Case& c : {Case{SIGINT, "SIGINT"}, Case{SIGTERM, "SIGTERM"}, Case{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(c.name);
        UpdateWorld w;
        w.Publish(files);
        for (const auto& f : files) w.primary->SetFault(w.UrlPath(f.rel + ".zip"), "slow");
        for (int k = 0; k < 40; k += 2) WriteFile(w.client / files[static_cast<std::size_t>(k)].rel, "alt");
        const fs::path errFile = w.dir.path() / "stderr.txt";
        BackgroundProcess run({"/bin/sh", "-c", "exec \"$0\" update --no-start 2>\"$1\"",
                               (w.client / "kestrun-cli").string(), errFile.string()},
                              w.Options());
        // Cancelled while packages are under way.
        for (std::string line; line.find("Download und Update 3 von") == npos;) line = run.ReadLine();
        run.Kill(c.sig);
        EXPECT_EQ(run.Wait(), 128 + c.sig);
        const std::string err = ReadFile(errFile);
        EXPECT_NE(err.find(std::string("Das Update wurde abgebrochen (") + c.name + ")."), npos) << err;
        EXPECT_EQ(err.find("Das Update ist beendet."), npos) << err;
        EXPECT_EQ(Leftovers(w.client), std::vector<std::string>{});
        for (int k = 0; k < 40; ++k) {
            const fs::path file = w.client / files[static_cast<std::size_t>(k)].rel;
            if (!fs::exists(file)) continue;
            const std::string content = ReadFile(file);
            EXPECT_TRUE(content == files[static_cast<std::size_t>(k)].content || (k % 2 == 0 && content == "alt"))
                << file;
        }
        EXPECT_FALSE(fs::exists(w.client / "Update.inf"));
    }
#endif
}

// A release turns a file into a folder, or a folder into a file. What stands in the way goes
// when it is exactly what the previous release installed; anything else stops the run, naming
// the file in the way, before anything is removed.
TEST(Converge, APathThatChangesTypeIsReplacedOnlyWhenItHoldsThePreviousRelease) {
    struct Case {
        const char* name;
        std::vector<ShippedFile> previous, next;
        std::function<void(const fs::path& client)> userChange;
        const char* inTheWay;  // relative path named in the refusal; "" when the release installs
    };
    const std::vector<Case> cases = {
        {"file x becomes folder x",
         {{"x", "altes x", true, false}, {"a.txt", "a", true, false}},
         {{"x/f.txt", "neues f", true, false}, {"x/g/h.txt", "h", true, false}, {"a.txt", "a", true, false}},
         nullptr, ""},
        {"folder y becomes file y",
         {{"y/eins.txt", "1", true, false}, {"y/sub/zwei.txt", "2", true, false}, {"a.txt", "a", true, false}},
         {{"y", "jetzt eine Datei", true, false}, {"a.txt", "a", true, false}},
         nullptr, ""},
        {"file x changed by the user",
         {{"x", "altes x", true, false}},
         {{"x/f.txt", "neues f", true, false}},
         [](const fs::path& client) { WriteFile(client / "x", "vom Benutzer"); }, "x"},
        {"folder y holds a file of the user",
         {{"y/eins.txt", "1", true, false}},
         {{"y", "jetzt eine Datei", true, false}},
         [](const fs::path& client) { WriteFile(client / "y" / "sub" / "meins.txt", "bleibt"); }, "y/sub/meins.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateWorld w;
        WriteFile(w.client / "client.ini", kClientIni);
        w.Publish(c.previous);
        ProcessResult r = w.Run({"update", "--no-start"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        if (c.userChange) c.userChange(w.client);
        w.Publish(c.next);
        const Tree before = Snapshot(w.client);
        w.ClearRequests();
        r = w.Run({"update", "--no-start"});
        if (std::string(c.inTheWay).empty()) {
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
            ExpectConverged(w, c.next);
            w.ClearRequests();
            r = w.Run({"update", "--no-start"});
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_TRUE(w.PackageRequests().empty());
            continue;
        }
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        const fs::path inTheWay = (w.client / c.inTheWay).make_preferred();  // named in the system's form
        EXPECT_NE(r.err.find(inTheWay.string() + " steht im Weg"), npos) << r.err;
        EXPECT_NE(r.err.find("es wird nichts entfernt"), npos) << r.err;
        EXPECT_TRUE(Snapshot(w.client) == before) << "nothing removed, nothing installed";
        EXPECT_TRUE(w.PackageRequests().empty());
    }
}

// What stands in the way goes only once its successor has arrived and been checked: a package
// that fails, a rename into place that fails, or a run killed between the two renames leaves
// the previous release's file or folder as it was (the next run's sweep puts it back), and the
// run after that converges.
TEST(Converge, APathThatChangesTypeStaysOldWhenItsSuccessorFails) {
    struct Case {
        const char* name;
        std::vector<ShippedFile> previous, next;
        const char* failing;  // the package that fails, or the path whose rename into place fails
        enum { Package404, Package500, RenameFails, KilledAtRename } fault;
    };
    const std::vector<ShippedFile> fileX = {{"x", "altes x", true, false}, {"a.txt", "a", true, false}};
    const std::vector<ShippedFile> folderX = {
        {"a.txt", "a", true, false}, {"x/f.txt", "neues f", true, false}, {"x/g/h.txt", "h", true, false}};
    const std::vector<ShippedFile> folderY = {
        {"y/eins.txt", "1", true, false}, {"y/sub/zwei.txt", "2", true, false}, {"a.txt", "a", true, false}};
    const std::vector<ShippedFile> fileY = {{"y", "jetzt eine Datei", true, false}, {"a.txt", "a", true, false}};
    const std::vector<Case> cases = {
        {"file x: its folder's first package is missing", fileX, folderX, "x/f.txt", Case::Package404},
        {"folder y: the new file's package fails", folderY, fileY, "y", Case::Package500},
        {"file x: the new folder cannot take its place", fileX, folderX, "x", Case::RenameFails},
        {"folder y: the new file cannot take its place", folderY, fileY, "y", Case::RenameFails},
        {"file x: killed between the renames", fileX, folderX, "x", Case::KilledAtRename},
        {"folder y: killed between the renames", folderY, fileY, "y", Case::KilledAtRename},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool injected = c.fault == Case::RenameFails || c.fault == Case::KilledAtRename;
        if (injected && kOnWindows) continue;  // the faults come from strace, a Linux tool
        if (injected && !HaveStrace()) GTEST_SKIP() << "strace is not installed";
        auto arrange = [&](UpdateWorld& w) {
            WriteFile(w.client / "client.ini", kClientIni);
            w.Publish(c.previous);
            const ProcessResult r = w.Run({"update", "--no-start"});
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
            w.Publish(c.next);
        };
        UpdateWorld w;
        arrange(w);
        const Tree before = Snapshot(w.client);
        const std::string package = w.UrlPath(std::string(c.failing) + ".zip");
        if (!injected) {
            w.primary->SetFault(package, c.fault == Case::Package404 ? "404" : "500");
            const ProcessResult r = w.Run({"update", "--no-start"});
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        } else {
            const std::string n = RenameNumberOf(c.failing, arrange);
            ASSERT_FALSE(n.empty()) << "the rename into place was not found";
            const std::string action = c.fault == Case::RenameFails ? "error=EACCES" : "signal=KILL";
            const ProcessResult r = RunInjected(w, {"-e", "inject=rename:" + action + ":when=" + n});
            if (r.err.find("PTRACE") != npos) GTEST_SKIP() << "no ptrace here: " << r.err;
            EXPECT_NE(r.exitCode, 0) << r.out << r.err;
            if (c.fault == Case::KilledAtRename) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(w.client / c.failing))) << "killed with the path empty";
                // The next run puts it back before anything else; its package then fails.
                for (const ShippedFile& f : c.next) w.primary->SetFault(w.UrlPath(f.rel + ".zip"), "404");
                const ProcessResult after = w.Run({"update", "--no-start"});
                EXPECT_EQ(after.exitCode, 1) << after.out << after.err;
            } else {
                EXPECT_NE(r.err.find("Permission denied"), npos) << r.err;
            }
        }
        EXPECT_TRUE(Snapshot(w.client) == before) << "the previous release stands as it was";
        EXPECT_EQ(Leftovers(w.client), std::vector<std::string>{});

        for (const ShippedFile& f : c.next) w.primary->SetFault(w.UrlPath(f.rel + ".zip"), "");
        const ProcessResult next = w.Run({"update", "--no-start"});
        ASSERT_EQ(next.exitCode, 0) << next.out << next.err;
        ExpectConverged(w, c.next);
    }
}

}  // namespace
}  // namespace kestrun::test
