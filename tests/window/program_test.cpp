// program_test.cpp -- `kestrun` as a real process on a private X server against the local HTTPS
// and HTTP servers: it updates its folder by itself, the user answers the end message, the client
// program starts; a second start meanwhile ends at once; Beenden during a run ends it cleanly.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "update_world.h"
#include "window_fixture.h"

namespace kestrun::test {
namespace {

const std::string kClientScript = "#!/bin/sh\necho gestartet > \"$(dirname \"$0\")/started.txt\"\n";
const std::string kHistory =
    "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Tahoma;}}{\\b\\fs28 Version 2.0\\par}- Gr\\'fc\\'dfe\\par}";

std::vector<ShippedFile> Release() {
    return {
        {"client.sh", kClientScript, true, true},
        {"readme.txt", "Hallo Welt\r\n", true, false},
        {"daten/Übersicht 1.txt", std::string(150000, 'u'), true, false},
        {"daten/leer.bin", "", false, false},
    };
}

// The program in the client folder, with what it needs to reach the X server and the servers.
struct Program {
    Program(UpdateWorld& world, const Xvfb& x) : world_(world), x_(x) {
        fs::copy_file(KESTRUN_PATH, world.client / "kestrun", fs::copy_options::overwrite_existing);
    }

    ProcessOptions Options() const {
        ProcessOptions opts = world_.Options();
        std::erase(opts.unsetEnv, "DISPLAY");
        opts.env["DISPLAY"] = x_.display();
        opts.env["QT_QPA_PLATFORM"] = "xcb";
        return opts;
    }

    // Its standard error goes to a log in the test's folder: a background process must not
    // write into a closed pipe.
    std::unique_ptr<BackgroundProcess> Start() const {
        const std::string log = (world_.dir / "kestrun.log").string();
        return std::make_unique<BackgroundProcess>(
            std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" 2>>\"$1\"", (world_.client / "kestrun").string(), log},
            Options());
    }

    // Visible top-level windows titled "Kestrun" (the main window, and the message box while open).
    std::vector<std::string> Windows() const {
        ProcessOptions opts = Options();
        opts.timeout = std::chrono::seconds(10);
        auto r = RunProcess({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Kestrun$"}, opts);
        std::vector<std::string> ids;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) ids.push_back(line);
        return ids;
    }

    void Xdotool(const std::vector<std::string>& args) const {
        ProcessOptions opts = Options();
        opts.timeout = std::chrono::seconds(10);
        std::vector<std::string> argv{"/usr/bin/xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunProcess(argv, opts);
    }

    UpdateWorld& world_;
    const Xvfb& x_;
};

// Polls cond every 100 ms, at most `tries` times.
bool Eventually(const std::function<bool()>& cond, int tries = 300) {
    for (int i = 0; i < tries; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
}

TEST(KestrunProgram, UpdatesItsFolderAnswersTheEndAndStartsTheClientWhileASecondStartEndsAtOnce) {
    Xvfb x;
    UpdateWorld world;
    const auto release = Release();
    world.Publish(release);
    WritePackage(world.ServerRoot() / "History.rtf.zip", "History.rtf", kHistory, true, false);
    Program program(world, x);

    auto first = program.Start();
    // The end message stands beside the main window once everything is installed.
    ASSERT_TRUE(Eventually([&] { return program.Windows().size() >= 2 || !first->Running(); }));
    ASSERT_TRUE(first->Running());
    for (const auto& f : release) EXPECT_EQ(ReadFile(world.client / f.rel), f.content) << f.rel;
    EXPECT_FALSE(fs::exists(world.client / "started.txt"));  // only after the user's answer

    // A second start of the same executable ends by itself, fetching nothing.
    world.ClearRequests();
    auto second = RunProcess({(world.client / "kestrun").string()}, program.Options());
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_TRUE(world.primary->Requests().empty());
    EXPECT_TRUE(world.secondary->Requests().empty());
    EXPECT_TRUE(first->Running());

    // The user presses Enter on the end message: the client program starts, the updater ends.
    ASSERT_TRUE(Eventually([&] {
        program.Xdotool({"key", "Return"});
        return !first->Running();
    }, 100));
    EXPECT_EQ(first->Wait(std::chrono::seconds(30)), 0);
    ASSERT_TRUE(Eventually([&] { return fs::exists(world.client / "started.txt"); }));
    EXPECT_EQ(ReadFile(world.client / "started.txt"), "gestartet\n");
    EXPECT_EQ(ReadFile(world.client / "Update.inf"), world.manifest);
}

TEST(KestrunProgram, BeendenDuringARunEndsTheProgramWithoutAPartialFile) {
    Xvfb x;
    UpdateWorld world;
    world.Publish({{"gross.dat", std::string(500000, 'g'), false, false}});
    world.primary->SetFault(world.UrlPath("gross.dat.zip"), "stall");
    Program program(world, x);

    auto p = program.Start();
    ASSERT_TRUE(Eventually([&] { return !world.PackageRequests().empty(); }));
    const auto windows = program.Windows();
    ASSERT_EQ(windows.size(), 1u);
    // "Beenden" is the first button of the toolbar, at the window's top left.
    program.Xdotool({"mousemove", "--window", windows[0], "30", "30", "click", "1"});
    EXPECT_EQ(p->Wait(std::chrono::seconds(30)), 0);
    std::vector<std::string> names;
    for (const auto& [rel, content] : Snapshot(world.client)) names.push_back(rel);
    EXPECT_EQ(names, (std::vector<std::string>{"Kestrun.ini", "kestrun", "kestrun-cli"}));
}

TEST(KestrunProgram, WithoutConfigurationItSaysSoAndEnds) {
    Xvfb x;
    UpdateWorld world;
    fs::remove(world.client / "Kestrun.ini");
    Program program(world, x);
    auto p = program.Start();
    ASSERT_TRUE(Eventually([&] { return program.Windows().size() == 1 || !p->Running(); }));
    ASSERT_TRUE(Eventually([&] {
        program.Xdotool({"key", "Return"});
        return !p->Running();
    }, 100));
    EXPECT_EQ(p->Wait(std::chrono::seconds(30)), 0);
    EXPECT_TRUE(world.primary->Requests().empty());
}

}  // namespace
}  // namespace kestrun::test
