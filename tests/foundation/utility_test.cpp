// utility_test.cpp -- the utility unit: folder test, 64-bit sizes (names first, then wildcards),
// the own folder, and the single-instance lock between real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <sstream>

#include "base/utility.h"
#include "platform/console_handover.h"
#include "platform/file.h"
#include "platform/os.h"
#include "test_support.h"
#include "tools/dm_tools.h"

namespace kestrun {
namespace {

using test::TempDir;
using test::WriteFile;
using test::kOnWindows;
namespace fs = std::filesystem;

TEST(UtilityTest, DirExists) {
    TempDir dir;
    WriteFile(dir / "file", "x");
    fs::create_directory(dir / "sub");
    const std::pair<std::string, bool> cases[] = {
        {dir.str(), true},           {(dir / "sub").string(), true}, {(dir / "sub").string() + "/", true},
        {(dir / "file").string(), false}, {(dir / "missing").string(), false}, {"", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(DirExists(path), expected) << path;
}

// Local paths and the manifest's paths share one rule for the last component.
TEST(UtilityTest, BareNameTakesWhatFollowsTheLastSeparator) {
    const std::pair<const char*, const char*> cases[] = {
        {"/srv/master/sub dir/Übersicht.txt", "Übersicht.txt"},
        {"\\sub dir\\Übersicht.txt", "Übersicht.txt"},
        {"\\Update.inf", "Update.inf"},
        {"bin/tool\\x.dat", "x.dat"},
        {"C:\\prog\\kestrun.exe", "kestrun.exe"},
        {"plain.txt", "plain.txt"},
        {"folder/", ""},
        {"", ""},
    };
    for (const auto& [path, bare] : cases) EXPECT_EQ(BareName(path), bare) << path;
}

TEST(UtilityTest, FileSizes) {
    TempDir dir;
    // Larger than 4 GiB without using the space: a sparse file.
    WriteFile(dir / "big" / "huge.dat", "");
    fs::resize_file(dir / "big" / "huge.dat", 5LL * 1024 * 1024 * 1024 + 7);
    WriteFile(dir / "empty.txt", "");
    WriteFile(dir / "w" / "b.bin", "12345");
    WriteFile(dir / "w" / "a.bin", "123");
    WriteFile(dir / "w" / "c.txt", "1234567");
    fs::create_directory(dir / "w" / "folder.bin.d");
    // Names that look like patterns are names: the file of exactly that name is the one meant.
    // (Windows allows no "*" or "?" in a name: there "a*" and "a?" are patterns only.)
    if (!kOnWindows) WriteFile(dir / "w" / "a*", "12");
    WriteFile(dir / "w" / "a!", "123456789");
    std::ostringstream messages;
    platform::ConsoleHandover ui(messages);
    TdmTools tools;
    const std::pair<std::string, std::int64_t> cases[] = {
        {(dir / "big" / "huge.dat").string(), 5LL * 1024 * 1024 * 1024 + 7},
        {(dir / "empty.txt").string(), 0},
        {(dir / "w").string(), 0},
        {(dir / "w").string() + "/", 0},
        {(dir / "w" / "*.bin").string(), 3},
        {(dir / "w" / "b?bin").string(), 5},
        {(dir / "w" / "*.txt").string(), 7},
        {(dir / "w" / "folder*").string(), 0},
        {(dir / "w" / "*.none").string(), -1},
        {(dir / "w" / "a*").string(), kOnWindows ? 9 : 2},
        {(dir / "w" / "a?").string(), 9},
        {(dir / "missing").string(), -1},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(GetFileSize64(path), expected) << path;
        EXPECT_EQ(tools.GetSizeOfFile(path), expected) << path;
    }
}

TEST(UtilityTest, GetExeDirIsTheFolderOfTheRunningProgram) {
#ifdef _WIN32
    wchar_t buf[32768];
    const DWORD n = ::GetModuleFileNameW(nullptr, buf, 32768);
    const fs::path exe(std::wstring(buf, n));
    EXPECT_EQ(GetExeDir(), platform::Utf8FromPath(exe.parent_path()));
    EXPECT_NE(GetExeDir().back(), '\\');
#else
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(GetExeDir(), fs::path(exe).parent_path().string());
    EXPECT_NE(GetExeDir().back(), '/');
#endif
}

// The folder of a local path, as GetExeDir takes it: "\" separates as "/" does, so a Windows
// path such as "C:\Apps\Kestrun.exe" names its folder, not "." (the updater would look for its
// configuration in the working folder).
TEST(UtilityTest, FolderOfLocalPathTakesBothSeparators) {
    EXPECT_EQ(FolderOfLocalPath("C:\\Apps\\Kestrun.exe"), "C:\\Apps");
    EXPECT_EQ(FolderOfLocalPath("C:\\Apps/sub\\Kestrun.exe"), "C:\\Apps/sub");
    EXPECT_EQ(FolderOfLocalPath("C:\\Kestrun.exe"), "C:\\");
    EXPECT_EQ(FolderOfLocalPath("\\\\server\\share\\Kestrun.exe"), "\\\\server\\share");
    EXPECT_EQ(FolderOfLocalPath("/opt/kestrun/kestrun"), "/opt/kestrun");
    EXPECT_EQ(FolderOfLocalPath("/kestrun"), "/");
    EXPECT_EQ(FolderOfLocalPath("kestrun"), ".");
}

[[maybe_unused]] std::string LockName(const fs::path& exe) {
    std::string name = exe.string();
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    return name + ".lock";
}

// Each start prints "alone" when it took the lock, "running" when another instance holds it.
TEST(UtilityTest, SingleInstanceLockBetweenProcesses) {
#ifdef _WIN32
    KESTRUN_LINUX_ONLY("the lock file stands in for the named mutex (see PlatformWindows.NamedMutexFromTheExecutablePath)");
#else
    TempDir dir;
    fs::create_directories(dir / "runtime");
    fs::create_directories(dir / "app");
    fs::create_directories(dir / "App");
    fs::create_directories(dir / "other");
    const fs::path exe = dir / "app" / "probe";
    for (const auto& copy : {exe, dir / "App" / "probe", dir / "other" / "probe"})
        fs::copy_file(FOUNDATION_PROBE, copy);
    test::ProcessOptions opts;
    opts.env["XDG_RUNTIME_DIR"] = (dir / "runtime").string();
    auto start = [&](const fs::path& path) {
        auto r = test::RunProcess({path.string(), "lock"}, opts);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    };

    auto first = std::make_unique<test::BackgroundProcess>(std::vector<std::string>{exe.string(), "lock", "--hold"}, opts);
    ASSERT_EQ(first->ReadLine(), "alone");
    EXPECT_TRUE(fs::exists(dir / "runtime" / LockName(exe)));
    const std::pair<fs::path, const char*> cases[] = {
        {exe, "running\n"},
        {dir / "App" / "probe", "alone\n"},  // letter case makes another name
        {dir / "other" / "probe", "alone\n"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(start(path), expected) << path;

    // The lock file stays behind after SIGKILL; it must not block the next start.
    first->Kill(SIGKILL);
    first->Wait();
    EXPECT_TRUE(fs::exists(dir / "runtime" / LockName(exe)));
    auto next = std::make_unique<test::BackgroundProcess>(std::vector<std::string>{exe.string(), "lock", "--hold"}, opts);
    EXPECT_EQ(next->ReadLine(), "alone");
    EXPECT_EQ(start(exe), "running\n");
#endif
}

// A lock file name must fit the file system's limit (255 bytes) for every path, and two paths
// must never share one lock.
TEST(UtilityTest, LockFileNamesFitTheLimitAndStayApartForLongPaths) {
    const std::string fits(250, 'a');  // + ".lock" is exactly 255
    EXPECT_EQ(LockFileName(fits, 255), fits + ".lock");
    const std::string longA = std::string(400, 'a') + "_x";
    const std::string longB = std::string(400, 'a') + "_y";
    const std::string a = LockFileName(longA, 255);
    const std::string b = LockFileName(longB, 255);
    EXPECT_EQ(a.size(), 255u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.substr(0, 100), longA.substr(0, 100));  // still says whose lock it is
    EXPECT_TRUE(a.ends_with(".lock"));
    EXPECT_EQ(LockFileName(fits + "b", 255).size(), 255u);
    EXPECT_NE(LockFileName(fits + "b", 255), LockFileName(fits + "c", 255));
}

// The real processes from folders whose path is longer than a file name may be: a second start
// from the same path is refused, one from a path that differs only at the end is not.
TEST(UtilityTest, SingleInstanceLockForLongPaths) {
#ifdef _WIN32
    KESTRUN_LINUX_ONLY("lock files in XDG_RUNTIME_DIR");
#else
    TempDir dir;
    fs::create_directories(dir / "runtime");
    fs::path deep = dir.path();
    for (int i = 0; i < 3; ++i) deep /= std::string(90, static_cast<char>('k' + i));
    const fs::path exe = deep / "one" / "probe";
    const fs::path sibling = deep / "two" / "probe";
    for (const auto& copy : {exe, sibling}) {
        fs::create_directories(copy.parent_path());
        fs::copy_file(FOUNDATION_PROBE, copy);
    }
    ASSERT_GT(exe.string().size(), 260u);
    test::ProcessOptions opts;
    opts.env["XDG_RUNTIME_DIR"] = (dir / "runtime").string();
    test::BackgroundProcess first({exe.string(), "lock", "--hold"}, opts);
    ASSERT_EQ(first.ReadLine(), "alone");
    EXPECT_EQ(test::RunProcess({exe.string(), "lock"}, opts).out, "running\n");
    EXPECT_EQ(test::RunProcess({sibling.string(), "lock"}, opts).out, "alone\n");
#endif
}

TEST(UtilityTest, SingleInstanceLockWithoutRuntimeFolder) {
#ifdef _WIN32
    KESTRUN_LINUX_ONLY("lock files in a folder of the user");
#else
    TempDir dir;
    const fs::path exe = dir / "probe";
    fs::copy_file(FOUNDATION_PROBE, exe);
    test::ProcessOptions opts;
    opts.unsetEnv = {"XDG_RUNTIME_DIR"};
    opts.env["TMPDIR"] = dir.str();
    test::BackgroundProcess first({exe.string(), "lock", "--hold"}, opts);
    ASSERT_EQ(first.ReadLine(), "alone");
    EXPECT_EQ(test::RunProcess({exe.string(), "lock"}, opts).out, "running\n");
    const fs::path folder = dir / ("kestrun-" + std::to_string(::getuid()));
    EXPECT_TRUE(fs::exists(folder / LockName(exe)));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
}

}  // namespace
}  // namespace kestrun
