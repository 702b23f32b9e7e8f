// program_test.cpp -- `kestrun` as a real process on a private X server against the local HTTPS
// and HTTP servers: it updates its folder by itself, the user answers the end message, the client
// program starts; a second start meanwhile ends at once; the window stands painted while the
// history loads; Beenden ends it at once; message boxes belong to the window; the exit status
// tells the outcome.
#include <gtest/gtest.h>

#include <QImage>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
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

// Polls cond every 100 ms, at most `tries` times.
bool Eventually(const std::function<bool()>& cond, int tries = 300) {
    for (int i = 0; i < tries; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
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

    void Xdotool(const std::vector<std::string>& args) const { Tool("/usr/bin/xdotool", args); }

    std::string Tool(const std::string& tool, const std::vector<std::string>& args) const {
        ProcessOptions opts = Options();
        opts.timeout = std::chrono::seconds(10);
        std::vector<std::string> argv{tool};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, opts).out;
    }

    // The main window and, when one is open, the message box that belongs to it (its
    // WM_TRANSIENT_FOR names the window); empty ids when there is none.
    struct Pair {
        std::string window, box, boxOwner;
    };
    Pair WindowAndBox() const {
        Pair p;
        for (const std::string& id : Windows()) {
            const std::string owner = Tool("/usr/bin/xprop", {"-id", id, "WM_TRANSIENT_FOR"});
            const auto hash = owner.find("# ");
            if (hash == std::string::npos) {
                p.window = id;
            } else {
                p.box = id;
                p.boxOwner = std::to_string(std::strtoul(owner.c_str() + hash + 2, nullptr, 16));
            }
        }
        return p;
    }

    // The window and its box once the box is open, or what is there once the program has ended.
    bool AwaitBox(BackgroundProcess& program, Pair& pair) const {
        return Eventually([&] {
            pair = WindowAndBox();
            return !pair.box.empty() || !program.Running();
        });
    }

    bool HasIcon(const std::string& id) const {
        return Tool("/usr/bin/xprop", {"-id", id, "_NET_WM_ICON"}).find("Icon (32 x 32)") != std::string::npos;
    }

    // A screenshot of one window, kept in the test's folder (and in $KESTRUN_TEST_SHOTS, when
    // set, for a look by eye).
    QImage Shot(const std::string& id, const std::string& name) const {
        const fs::path file = world_.dir / (name + ".png");
        Tool("/usr/bin/import", {"-window", id, file.string()});
        if (const char* keep = std::getenv("KESTRUN_TEST_SHOTS"); keep && *keep) {
            fs::create_directories(keep);
            fs::copy_file(file, fs::path(keep) / file.filename(), fs::copy_options::overwrite_existing);
        }
        return QImage(QString::fromStdString(file.string()));
    }

    UpdateWorld& world_;
    const Xvfb& x_;
};

// The share of pixels in a band of rows that are black, as an unpainted window is.
double BlackShare(const QImage& image, int fromRow, int toRow) {
    int black = 0, all = 0;
    for (int y = std::max(0, fromRow); y < std::min(image.height(), toRow); ++y) {
        for (int x = 0; x < image.width(); ++x, ++all) black += (image.pixel(x, y) & 0xFFFFFF) == 0;
    }
    return all ? static_cast<double>(black) / all : 1.0;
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
    // The update did not complete: scripts must not take the client for current.
    EXPECT_EQ(p->Wait(std::chrono::seconds(30)), 3);
    std::vector<std::string> names;
    for (const auto& [rel, content] : Snapshot(world.client)) names.push_back(rel);
    EXPECT_EQ(names, (std::vector<std::string>{"Kestrun.ini", "kestrun", "kestrun-cli"}));
}

// SIGINT, SIGTERM and SIGHUP end the program as Beenden does, while the history loads or while
// a run waits for a package: nothing partial is left, and the status names the signal as a
// shell would.
TEST(KestrunProgram, SignalsEndItAsBeendenDoes) {
    struct Case {
        int sig;
        const char* stalled;
    };
    for (const Case& c : {Case{SIGINT, "gross.dat.zip"}, Case{SIGTERM, "History.rtf.zip"}, Case{SIGHUP, "gross.dat.zip"}}) {
        SCOPED_TRACE(std::string(c.stalled) + " " + std::to_string(c.sig));
        Xvfb x;
        UpdateWorld world;
        world.Publish({{"gross.dat", std::string(500000, 'g'), false, false}});
        WritePackage(world.ServerRoot() / "History.rtf.zip", "History.rtf", kHistory, true, false);
        world.primary->SetFault(world.UrlPath(c.stalled), "stall");
        Program program(world, x);
        auto p = program.Start();
        ASSERT_TRUE(Eventually([&] {
            const auto r = world.primary->Requests();
            return std::find(r.begin(), r.end(), world.UrlPath(c.stalled)) != r.end();
        }));
        p->Kill(c.sig);
        EXPECT_EQ(p->Wait(std::chrono::seconds(30)), 128 + c.sig);
        std::vector<std::string> names;
        for (const auto& [rel, content] : Snapshot(world.client)) names.push_back(rel);
        EXPECT_EQ(names, (std::vector<std::string>{"Kestrun.ini", "kestrun", "kestrun-cli"}));
    }
}

// A history server that answers nothing: the window stands painted (toolbar, empty view, status
// bar) while the request waits, and Beenden ends the program at once, long before the request's
// own time-out of 30 seconds.
TEST(KestrunProgram, StandsPaintedWhileTheHistoryLoadsAndBeendenEndsItAtOnce) {
    Xvfb x;
    UpdateWorld world;
    world.Publish({{"readme.txt", "Hallo\r\n", true, false}});
    world.primary->SetFault(world.UrlPath("History.rtf.zip"), "stall");
    Program program(world, x);
    auto p = program.Start();
    ASSERT_TRUE(Eventually([&] {
        const auto r = world.primary->Requests();
        return std::find(r.begin(), r.end(), world.UrlPath("History.rtf.zip")) != r.end();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const auto windows = program.Windows();
    ASSERT_EQ(windows.size(), 1u);
    const QImage shot = program.Shot(windows[0], "history-loading");
    ASSERT_EQ(shot.size(), QSize(644, 428));
    EXPECT_LT(BlackShare(shot, 0, 58), 0.05) << "toolbar";
    EXPECT_LT(BlackShare(shot, 60, 400), 0.05) << "view";
    EXPECT_LT(BlackShare(shot, 402, 428), 0.05) << "status bar";

    const auto clicked = std::chrono::steady_clock::now();
    program.Xdotool({"mousemove", "--window", windows[0], "30", "30", "click", "1"});
    EXPECT_EQ(p->Wait(std::chrono::seconds(40)), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - clicked, std::chrono::seconds(5));
    const auto requests = world.primary->Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), world.UrlPath("Update.inf")), 0) << "no run after Beenden";
}

// The empty window comes first, the message stands over it and belongs to it, both carry the
// program's icon; after OK the program ends with its own exit status.
TEST(KestrunProgram, WithoutConfigurationTheWindowShowsTheMessageAndEnds) {
    Xvfb x;
    UpdateWorld world;
    fs::remove(world.client / "Kestrun.ini");
    Program program(world, x);
    auto p = program.Start();
    Program::Pair pair;
    ASSERT_TRUE(program.AwaitBox(*p, pair));
    ASSERT_FALSE(pair.window.empty());
    EXPECT_EQ(pair.boxOwner, pair.window);
    EXPECT_TRUE(program.HasIcon(pair.window));
    EXPECT_TRUE(program.HasIcon(pair.box));
    program.Shot(pair.window, "no-configuration");
    program.Xdotool({"key", "Return"});
    EXPECT_EQ(p->Wait(std::chrono::seconds(30)), 2);
    EXPECT_TRUE(world.primary->Requests().empty());
}

// Neither server has a manifest: the error box belongs to the window, the window stays with the
// failure text, and once the user leaves, the exit status says the update failed.
TEST(KestrunProgram, AFailedRunKeepsTheWindowAndEndsWithANonZeroStatus) {
    Xvfb x;
    UpdateWorld world;
    world.Publish({{"readme.txt", "Hallo\r\n", true, false}});
    world.primary->SetFault(world.UrlPath("Update.inf"), "404");
    world.secondary->SetFault(world.UrlPath("Update.inf"), "404");
    Program program(world, x);
    auto p = program.Start();
    Program::Pair pair;
    ASSERT_TRUE(program.AwaitBox(*p, pair));
    EXPECT_EQ(pair.boxOwner, pair.window);
    program.Shot(pair.box, "failed-run-box");
    program.Xdotool({"key", "Return"});
    ASSERT_TRUE(Eventually([&] { return program.WindowAndBox().box.empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    program.Shot(pair.window, "failed-run-window");
    EXPECT_TRUE(p->Running());
    program.Xdotool({"mousemove", "--window", pair.window, "30", "30", "click", "1"});
    EXPECT_EQ(p->Wait(std::chrono::seconds(30)), 1);
}

}  // namespace
}  // namespace kestrun::test
