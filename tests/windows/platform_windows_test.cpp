// platform_windows_test.cpp -- the Windows platform layer under wine: the named mutex, the window
// lookup by class (FindWindowW), dates in the user's format, UTF-8 names at every Windows call,
// exclusive creation, renames that replace, and the move-aside of a running executable (the
// Linux twin is tests/foundation/platform_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include "base/utility.h"
#include "platform/file.h"
#include "platform/os.h"
#include "test_support.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace kestrun {
namespace {

using test::TempDir;
using test::WriteFile;
namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

// The probe as a program of a folder of its own, so that its mutex is the test's alone.
fs::path CopyProbe(const TempDir& dir, const std::string& name = "probe.exe") {
    fs::path exe = dir / name;
    fs::copy_file(test::LocalPath(WINDOWS_PROBE), exe);
    return exe;
}

TEST(PlatformWindows, NamedMutexFromTheExecutablePath) {
    TempDir dir;
    const fs::path exe = CopyProbe(dir);
    const std::string path = platform::Utf8FromPath(exe);
    auto first = test::RunProcess({path, "lock"});
    EXPECT_EQ(first.out, "alone\n") << first.err;
    {
        test::BackgroundProcess holder({path, "lock", "--hold"});
        EXPECT_EQ(holder.ReadLine(), "alone");
        auto second = test::RunProcess({path, "lock"});
        EXPECT_EQ(second.out, "running\n");
        // The mutex is the path with "\" replaced by "_", as the program always named it.
        std::string name = path;
        for (char& c : name)
            if (c == '\\' || c == '/') c = '_';
        HANDLE h = ::OpenMutexW(SYNCHRONIZE, FALSE, platform::PathFromUtf8(name).c_str());
        EXPECT_NE(h, nullptr) << "mutex " << name;
        if (h) ::CloseHandle(h);
        // Another copy of the program in another folder is another instance.
        const fs::path other = CopyProbe(dir, "other.exe");
        auto elsewhere = test::RunProcess({platform::Utf8FromPath(other), "lock"});
        EXPECT_EQ(elsewhere.out, "alone\n");
        holder.Stop();
    }
    auto after = test::RunProcess({path, "lock"});
    EXPECT_EQ(after.out, "alone\n");
}

// The probe shows its window on a private Xvfb. Wine's display driver takes the display from the
// Linux environment of the wine process, and its desktop process from the process that starts it
// first: so the probe starts as a Linux program (wine through the host service) with DISPLAY,
// before this program's first lookup; the lookup asks the window list all wine programs share.
TEST(PlatformWindows, TopLevelWindowByClass) {
    std::unique_ptr<test::TestXServer> x;
    try {
        x = std::make_unique<test::TestXServer>();
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no X server for wine's windows: " << e.what();
    }
    test::ProcessOptions onDisplay;
    onDisplay.env["DISPLAY"] = x->display();
    onDisplay.env["WINEDEBUG"] = "-all";
    struct Case {
        const char* name;
        std::string cls, title;
        bool expected;
    };
    const Case cases[] = {
        {"the word only in the title", "Editor", "TAppBuilder", false},
        {"a longer class", "TAppBuilderX", "x", false},
        {"the class", "TAppBuilder", "Delphi", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::BackgroundProcess window({"/usr/bin/wine", WINDOWS_PROBE, "window", c.cls, c.title}, onDisplay);
        ASSERT_EQ(window.ReadLine(), "ready");
        EXPECT_EQ(platform::TopLevelWindowExists("TAppBuilder"), c.expected);
        window.Stop();
        for (int i = 0; i < 100 && platform::TopLevelWindowExists("TAppBuilder"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(platform::TopLevelWindowExists("TAppBuilder"));
    }
}

// Today's short date in the user's format reads back as today at 00:00, with an optional time.
TEST(PlatformWindows, ShortDatesInTheUsersFormat) {
    auto r = test::RunProcess({WINDOWS_PROBE, "date"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_FALSE(lines[0].empty());
    EXPECT_EQ(lines[1], lines[2] + " 00:00:00");
    const std::string today = lines[0];
    auto withTime = test::RunProcess({WINDOWS_PROBE, "date", today + " 13:45:10", today + " 7:05", today + " 25:00",
                                      today + " later", "", "heute"});
    auto got = Lines(withTime.out);
    ASSERT_EQ(got.size(), 9u) << withTime.out;
    EXPECT_EQ(got[3], lines[2] + " 13:45:10");
    EXPECT_EQ(got[4], lines[2] + " 07:05:00");
    EXPECT_EQ(got[5], "none");
    EXPECT_EQ(got[6], "none");
    EXPECT_EQ(got[7], "none");
    EXPECT_EQ(got[8], "none");
}

// A UTF-8 name reaches the file system as that name (UTF-16 for Windows), and a name read back
// from a folder is the same UTF-8 text again.
TEST(PlatformWindows, Utf8NamesRoundTripThroughEveryCall) {
    TempDir dir;
    const std::string name = "Grüße ü.txt";
    const std::string file = platform::Utf8FromPath(dir.path()) + "\\" + name;
    EXPECT_EQ(platform::PathFromUtf8(file).filename().native(), std::wstring(L"Gr\u00fc\u00dfe \u00fc.txt"));
    std::FILE* out = platform::OpenForWriting(file);
    ASSERT_NE(out, nullptr) << std::strerror(errno);
    EXPECT_GE(std::fputs("Hallo", out), 0);
    EXPECT_EQ(std::fclose(out), 0);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(platform::Utf8FromPath(entry.path().filename()));
    EXPECT_EQ(names, std::vector<std::string>{name});
    // The wide name Windows sees.
    EXPECT_NE(::GetFileAttributesW((dir.path() / L"Gr\u00fc\u00dfe \u00fc.txt").c_str()), INVALID_FILE_ATTRIBUTES);
    std::FILE* in = platform::OpenForReading(file);
    ASSERT_NE(in, nullptr);
    char buf[16] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, in), 5u);
    std::fclose(in);
    EXPECT_STREQ(buf, "Hallo");

    // Renames and the replacement of a file's content take UTF-8 names as well.
    const std::string renamed = platform::Utf8FromPath(dir.path()) + "\\Ärger Öl.txt";
    EXPECT_TRUE(platform::RenameFile(file, renamed));
    platform::ReplaceFileContent(renamed, "neu");
    EXPECT_EQ(test::ReadFile(platform::PathFromUtf8(renamed)), "neu");
    platform::FlushFolder(platform::Utf8FromPath(dir.path()));
}

// msvcrt's fopen "wbx" truncates an existing file; NewFile::Create (CreateFileW CREATE_NEW) does not.
TEST(PlatformWindows, NewFileIsCreatedOnlyWhereNothingIs) {
    TempDir dir;
    WriteFile(dir / "taken", "keep");
    std::error_code ec;
    platform::NewFile taken =
        platform::NewFile::Create(platform::Utf8FromPath(dir / "taken"), platform::FileAccess::Default, ec);
    EXPECT_FALSE(taken.IsOpen());
    EXPECT_EQ(ec, std::errc::file_exists) << ec.message();
    EXPECT_EQ(test::ReadFile(dir / "taken"), "keep");

    platform::NewFile file = platform::NewFile::Create(platform::Utf8FromPath(dir / "neu"), platform::FileAccess::OwnerOnly, ec);
    ASSERT_TRUE(file.IsOpen()) << ec.message();
    EXPECT_FALSE(file.WriteAll("abc", 3));
    EXPECT_FALSE(file.FlushData());
    EXPECT_FALSE(file.Close());
    EXPECT_EQ(test::ReadFile(dir / "neu"), "abc");
}

TEST(PlatformWindows, RenameFileReplacesTheTarget) {
    TempDir dir;
    WriteFile(dir / "a", "new");
    WriteFile(dir / "b", "old");
    EXPECT_TRUE(platform::RenameFile(platform::Utf8FromPath(dir / "a"), platform::Utf8FromPath(dir / "b")));
    EXPECT_EQ(test::ReadFile(dir / "b"), "new");
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_FALSE(platform::RenameFile(platform::Utf8FromPath(dir / "a"), platform::Utf8FromPath(dir / "c")));
}

// Windows cannot overwrite or delete a running executable, but it can move it aside: the
// updater's way to replace itself. A running kestrun-cli.exe stands in for the updater.
TEST(PlatformWindows, ARunningExecutableIsMovedAsideAndReplaced) {
    TempDir dir;
    const fs::path exe = dir / "Kestrun.exe";
    fs::copy_file(test::LocalPath(KESTRUN_CLI_PATH), exe);
    const std::string exeName = platform::Utf8FromPath(exe);
    // "kestrun-cli update" waits for its input: it reads the answer to nothing here, so a
    // program that stays running is the probe's "hold" in the copy's place.
    fs::remove(exe);
    fs::copy_file(test::LocalPath(WINDOWS_PROBE), exe);
    test::BackgroundProcess running({exeName, "hold"});
    ASSERT_EQ(running.ReadLine(), "ready");

    // Overwriting the running program fails.
    HANDLE h = ::CreateFileW(exe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const DWORD err = ::GetLastError();
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED) << err;
    std::error_code ec;
    EXPECT_FALSE(fs::remove(exe, ec)) << "a running program cannot be deleted";

    // Moved aside, its name is free for the new program, and the old one runs on.
    const std::string aside = platform::Utf8FromPath(dir / "Kestrun.old");
    ASSERT_TRUE(platform::RenameFile(exeName, aside));
    fs::copy_file(test::LocalPath(KESTRUN_CLI_PATH), exe);
    EXPECT_TRUE(running.Running());
    auto r = test::RunProcess({exeName, "--version"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("kestrun-cli ", 0), 0u) << r.out;
    running.Stop();
    EXPECT_TRUE(fs::remove(dir / "Kestrun.old", ec)) << "the old program goes once it has ended";
}

}  // namespace
}  // namespace kestrun
