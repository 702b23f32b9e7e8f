// durable_test.cpp -- what an update run flushes to the disk, traced with strace, and the tidying
// of what a killed configuration write left behind.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <iostream>
#include <set>
#include <sstream>

#include "update_world.h"

namespace kestrun::test {
namespace {

std::vector<ShippedFile> Release() {
    return {
        {"readme.txt", "Hallo Welt\r\n" + std::string(5000, 'x'), true, false},
        {"bin/tool.dat", std::string(70000, 't'), false, false},
        {"bin/deep/more.dat", "tiefer\n", true, false},
        {"sub dir/notes.txt", "Leerzeichen\n", true, false},
        {"client.sh", "#!/bin/sh\n", true, true},
    };
}

const std::string kClientIni = "[Tovenhall]\r\nSprache=de\r\n";

// The flush, rename and mkdir calls of a traced process, in order, with the paths they concern.
struct Event {
    std::string call;
    std::string path;  // fdatasync/fsync: the file of the descriptor; rename: the source; mkdir: the folder
    std::string to;    // rename: the target
};

std::vector<Event> Trace(const std::string& log) {
    static const std::regex flush(R"re((fdatasync|fsync)\(\d+<([^>]*)>\)\s+= 0)re");
    static const std::regex rename(R"re(rename(?:at2?)?\((?:AT_FDCWD, )?"([^"]*)", (?:AT_FDCWD, )?"([^"]*)".*\)\s+= 0)re");
    static const std::regex mkdir(R"re(mkdir(?:at)?\((?:AT_FDCWD, )?"([^"]*)".*\)\s+= 0)re");
    static const std::regex unfinished(R"re(^(\d+)\s+(.*) <unfinished \.\.\.>$)re");
    static const std::regex resumed(R"re(^(\d+)\s+<\.\.\. \w+ resumed>(.*)$)re");
    std::vector<Event> events;
    std::map<std::string, std::string> pending;  // thread -> the start of a call another thread interrupted
    std::istringstream in(log);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        // With several threads, strace splits a call in two lines; the call counts when it returns.
        if (std::regex_match(line, m, unfinished)) {
            pending[m[1]] = m[2];
            continue;
        }
        if (std::regex_match(line, m, resumed)) {
            const std::string thread = m[1];
            line = thread + " " + pending[thread] + m[2].str();
            pending.erase(thread);
        }
        if (std::regex_search(line, m, flush)) events.push_back({m[1], m[2], ""});
        else if (std::regex_search(line, m, rename)) events.push_back({"rename", m[1], m[2]});
        else if (std::regex_search(line, m, mkdir)) events.push_back({"mkdir", m[1], ""});
    }
    return events;
}

std::string Folder(const std::string& path) { return fs::path(path).parent_path().string(); }

bool HaveStrace() { return fs::exists("/usr/bin/strace"); }

// Every file that takes its place is flushed before its rename, and every folder whose entries
// changed (a rename into it, a folder made in it) is flushed after the last change: once the run
// reports success, a power cut loses nothing.
TEST(DurableInstall, FlushesEachFileBeforeItsRenameAndEachFolderAfterItsLastChange) {
    KESTRUN_LINUX_ONLY("the flushes are counted with strace");
    if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
    UpdateWorld w;
    w.Publish(Release());
    WriteFile(w.client / "client.ini", kClientIni);
    const fs::path log = w.dir.path() / "strace.log";
    ProcessOptions opts = w.Options();
    // The leak checker cannot run under ptrace; the sanitizer build checks leaks everywhere else.
    opts.env["ASAN_OPTIONS"] = "detect_leaks=0";
    // The switch the install benchmark once read from the environment turns nothing off.
    opts.env["KESTRUN_BENCH_NO_FLUSH"] = "1";
    auto r = RunProcess({"/usr/bin/strace", "-f", "-y", "-s", "4096", "-o", log.string(), "-e",
                         "trace=fsync,fdatasync,rename,renameat,renameat2,mkdir,mkdirat",
                         (w.client / "kestrun-cli").string(), "update", "--no-start"},
                        opts);
    if (r.exitCode != 0 && r.err.find("PTRACE") != std::string::npos) GTEST_SKIP() << "no ptrace here: " << r.err;
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    const std::string client = fs::canonical(w.client).string();
    const std::vector<Event> events = Trace(ReadFile(log));
    std::set<std::string> flushedFiles;
    std::map<std::string, std::size_t> lastChange;  // folder -> index of its last change
    std::set<std::string> renamedTargets;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        if (e.call == "fdatasync" || e.call == "fsync") flushedFiles.insert(e.path);
        if (e.call == "mkdir" && e.path.starts_with(client)) lastChange[Folder(e.path)] = i;
        if (e.call != "rename" || !e.to.starts_with(client)) continue;
        EXPECT_TRUE(flushedFiles.count(e.path)) << e.to << " was renamed into place unflushed";
        EXPECT_TRUE(fs::path(e.path).filename().string().starts_with(".kestrun-")) << e.path;
        lastChange[Folder(e.to)] = i;
        renamedTargets.insert(fs::path(e.to).lexically_relative(client).generic_string());
    }
    for (const char* t : {"readme.txt", "bin/tool.dat", "bin/deep/more.dat", "sub dir/notes.txt", "client.sh",
                          "Update.inf", "client.ini"})
        EXPECT_TRUE(renamedTargets.count(t)) << t;
    ASSERT_TRUE(lastChange.count(client));
    for (const auto& [folder, at] : lastChange) {
        bool flushed = false;
        for (std::size_t i = at + 1; i < events.size() && !flushed; ++i)
            flushed = events[i].call == "fsync" && events[i].path == folder;
        EXPECT_TRUE(flushed) << folder << " was not flushed after its last change";
    }
    if (HasFailure()) std::cerr << "strace log:\n" << ReadFile(log);
}

// A configuration write killed before its rename leaves a hidden temporary file beside the
// client's configuration; the next run removes it, also when it has nothing to install.
TEST(DurableInstall, NextRunRemovesWhatAKilledConfigurationWriteLeft) {
    UpdateWorld w;
    w.Publish(Release());
    WriteFile(w.client / "client.ini", kClientIni);
    auto r = w.Run({"update", "--no-start"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    WriteFile(w.client / ".kestrun-Ab12Cd.tmp", "[Tovenhall]\r\nSpra");
    WriteFile(w.client / ".client.ini.keep", "not ours");
    r = w.Run({"update", "--no-start"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Download und Update"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(w.client / ".kestrun-Ab12Cd.tmp"));
    EXPECT_TRUE(fs::exists(w.client / ".client.ini.keep"));
}

}  // namespace
}  // namespace kestrun::test
