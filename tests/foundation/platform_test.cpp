// platform_test.cpp -- the Linux platform layer: dates in the C and German locales, the window
// lookup under a private Xvfb, starting programs through the desktop's open action, UTF-8 file
// names and exclusive file creation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/file.h"
#include "platform/os.h"
#include "test_support.h"

namespace kestrun {
namespace {

using test::TempDir;
using test::WriteFile;
namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

struct DateCase {
    const char* input;
    const char* expected;
};

// Runs the probe under a locale; checks that today's short date reads back as today at 00:00,
// then each case.
void CheckDates(const test::ProcessOptions& opts, const std::regex& shortDate, const std::vector<DateCase>& cases) {
    std::vector<std::string> argv = {FOUNDATION_PROBE, "date"};
    for (const auto& c : cases) argv.push_back(c.input);
    auto r = test::RunProcess(argv, opts);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), cases.size() + 3) << r.out;
    EXPECT_TRUE(std::regex_match(lines[0], shortDate)) << lines[0];
    EXPECT_EQ(lines[1], lines[2] + " 00:00:00");
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i + 3], cases[i].expected) << cases[i].input;
}

TEST(PlatformTest, ShortDatesInTheCLocale) {
    test::ProcessOptions opts;
    opts.env["LC_ALL"] = "C";
    CheckDates(opts, std::regex(R"(\d\d/\d\d/\d\d)"),
               {{"12/31/24", "2024-12-31 00:00:00"},
                {"12/31/24 13:45:10", "2024-12-31 13:45:10"},
                {"  01/02/25 07:05", "2025-01-02 07:05:00"},
                {"02/30/24", "none"},
                {"12/31/24 25:00", "none"},
                {"12/31/24 later", "none"},
                {"", "none"},
                {"31.12.2024", "none"}});
}

TEST(PlatformTest, ShortDatesInTheGermanLocale) {
    TempDir dir;
    auto made = test::RunProcess({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", (dir / "de_DE.UTF-8").string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    test::ProcessOptions opts;
    opts.env["LOCPATH"] = dir.str();
    opts.env["LC_ALL"] = "de_DE.UTF-8";
    CheckDates(opts, std::regex(R"(\d\d\.\d\d\.\d{4})"),
               {{"31.12.2024", "2024-12-31 00:00:00"},
                {"31.12.2024 13:45:10", "2024-12-31 13:45:10"},
                {"1.2.2025 8:30", "2025-02-01 08:30:00"},
                {"29.02.2024", "2024-02-29 00:00:00"},
                {"29.02.2023", "none"},
                {"12/31/24", "none"},
                {"heute", "none"}});
}

using Xvfb = test::TestXServer;

class DisplayEnv {
public:
    explicit DisplayEnv(const char* value) {
        if (const char* old = std::getenv("DISPLAY")) old_ = old;
        if (value) ::setenv("DISPLAY", value, 1);
        else ::unsetenv("DISPLAY");
    }
    ~DisplayEnv() {
        if (old_) ::setenv("DISPLAY", old_->c_str(), 1);
        else ::unsetenv("DISPLAY");
    }

private:
    std::optional<std::string> old_;
};

TEST(PlatformTest, TopLevelWindowByClassUnderXvfb) {
    {
        DisplayEnv none(nullptr);
        EXPECT_FALSE(platform::TopLevelWindowExists("TAppBuilder"));
    }
    Xvfb x;
    DisplayEnv env(x.display().c_str());
    test::ProcessOptions opts;
    opts.env["DISPLAY"] = x.display();
    EXPECT_FALSE(platform::TopLevelWindowExists("TAppBuilder"));

    struct Case {
        const char* name;
        std::vector<std::string> window;  // probe arguments after "window"
        bool expected;
    };
    const Case cases[] = {
        {"the word only in the title", {"Editor", "TAppBuilder"}, false},
        {"a longer class", {"TAppBuilderX", "x"}, false},
        {"the class", {"TAppBuilder", "Delphi"}, true},
        {"the class inside a frame", {"TAppBuilder", "Delphi", "--framed"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {FOUNDATION_PROBE, "window"};
        argv.insert(argv.end(), c.window.begin(), c.window.end());
        test::BackgroundProcess window(argv, opts);
        ASSERT_EQ(window.ReadLine(), "ready");
        EXPECT_EQ(platform::TopLevelWindowExists("TAppBuilder"), c.expected);
        window.Stop();
        // The server drops the window with its client; afterwards nothing is found.
        for (int i = 0; i < 100 && platform::TopLevelWindowExists("TAppBuilder"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(platform::TopLevelWindowExists("TAppBuilder"));
    }
}

TEST(PlatformTest, TopLevelWindowWithoutAServer) {
    DisplayEnv env(":4711");
    EXPECT_FALSE(platform::TopLevelWindowExists("TAppBuilder"));
}

// Waits (bounded) for a file that a started program writes; "" when it never came.
std::string AwaitFile(const fs::path& file) {
    for (int i = 0; i < 200 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(file) ? test::ReadFile(file) : "";
}

TEST(PlatformTest, OpenWithDesktop) {
    TempDir dir;
    // An executable starts in its own folder, without arguments, and leaves no child behind.
    WriteFile(dir / "bin" / "tool", "#!/bin/sh\n{ pwd; echo \"$#\"; } > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"\n");
    fs::permissions(dir / "bin" / "tool", fs::perms::owner_all);
    platform::OpenWithDesktop((dir / "bin" / "tool").string());
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(AwaitFile(dir / "bin" / "tool.out"), (dir / "bin").string() + "\n0\n");

    // Any other file goes to xdg-open, found on the PATH.
    WriteFile(dir / "fake" / "xdg-open", "#!/bin/sh\necho \"$1\" > \"" + (dir / "opened.tmp").string() + "\" && mv \"" +
                                             (dir / "opened.tmp").string() + "\" \"" + (dir / "opened").string() + "\"\n");
    fs::permissions(dir / "fake" / "xdg-open", fs::perms::owner_all);
    WriteFile(dir / "Liesmich.txt", "text");
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir / "fake").string() + ":" + oldPath).c_str(), 1);
    platform::OpenWithDesktop((dir / "Liesmich.txt").string());
    ::setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(AwaitFile(dir / "opened"), (dir / "Liesmich.txt").string() + "\n");
}

TEST(PlatformTest, RenameFileReplacesTheTarget) {
    TempDir dir;
    WriteFile(dir / "a", "new");
    WriteFile(dir / "b", "old");
    EXPECT_TRUE(platform::RenameFile((dir / "a").string(), (dir / "b").string()));
    EXPECT_EQ(test::ReadFile(dir / "b"), "new");
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_FALSE(platform::RenameFile((dir / "a").string(), (dir / "c").string()));
}

// A UTF-8 name reaches the file system as that name, and a name read back from a folder is the
// same UTF-8 text again. (On Windows a plain std::string -> path conversion reads the text in the
// ANSI code page and makes another name of "Grüße".)
TEST(PlatformTest, Utf8NamesRoundTripThroughPaths) {
    TempDir dir;
    const std::string name = "Grüße ü.txt";
    const fs::path file = platform::PathFromUtf8(platform::Utf8FromPath(dir.path()) + "/" + name);
    EXPECT_EQ(file.filename(), fs::path(u8"Grüße ü.txt"));
    EXPECT_EQ(platform::Utf8FromPath(platform::PathFromUtf8(name)), name);

    std::FILE* out = platform::OpenForWriting(platform::Utf8FromPath(file));
    ASSERT_NE(out, nullptr) << std::strerror(errno);
    EXPECT_EQ(std::fputs("Hallo", out), 1);
    EXPECT_EQ(std::fclose(out), 0);

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(platform::Utf8FromPath(entry.path().filename()));
    EXPECT_EQ(names, std::vector<std::string>{name});
    std::FILE* in = platform::OpenForReading(platform::Utf8FromPath(dir.path()) + "/" + names.front());
    ASSERT_NE(in, nullptr) << std::strerror(errno);
    char buf[16] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, in), 5u);
    std::fclose(in);
    EXPECT_STREQ(buf, "Hallo");
}

// A new file is made only where no entry of its name is: an existing file is neither reused nor
// truncated, and a symbolic link is not followed. (msvcrt's fopen "wbx" truncates instead.)
TEST(PlatformTest, NewFileIsCreatedOnlyWhereNothingIs) {
    TempDir dir;
    WriteFile(dir / "taken", "keep");
    fs::create_symlink(dir / "target", dir / "link");
    for (const char* existing : {"taken", "link"}) {
        std::error_code ec;
        platform::NewFile file =
            platform::NewFile::Create((dir / existing).string(), platform::FileAccess::Default, ec);
        EXPECT_FALSE(file.IsOpen()) << existing;
        EXPECT_EQ(ec, std::errc::file_exists) << existing << ": " << ec.message();
    }
    EXPECT_EQ(test::ReadFile(dir / "taken"), "keep");
    EXPECT_FALSE(fs::exists(dir / "target"));

    std::error_code ec;
    const mode_t old = ::umask(0077);
    platform::NewFile file = platform::NewFile::Create((dir / "new").string(), platform::FileAccess::Default, ec);
    ::umask(old);
    ASSERT_TRUE(file.IsOpen()) << ec.message();
    EXPECT_FALSE(file.WriteAll("abc", 3));
    EXPECT_FALSE(file.FlushData());
    EXPECT_FALSE(file.Close());
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(test::ReadFile(dir / "new"), "abc");
    // The default access goes through the umask, as the user's programs would create the file.
    EXPECT_EQ(fs::status(dir / "new").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace kestrun
