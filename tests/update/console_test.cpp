// console_test.cpp -- kestrun-cli as a console user meets it: the progress of a whole run on a
// terminal (a pseudo-terminal) and in a pipe, -q and -v, and the answers to wrong usage.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "cli/cli.h"
#include "update_world.h"

namespace kestrun::test {
namespace {

constexpr auto npos = std::string::npos;
const std::string kLongName = "Daten/Auswertungen/Kundenliste mit einem recht langen Namen 2026.dat";

std::vector<ShippedFile> Release() {
    return {
        {"readme.txt", "Hallo\n", true, false},
        {kLongName, Filler(300000, 3), false, false},
        {"bin/tool.dat", Filler(20000, 4), false, false},
    };
}

// What a terminal shows of each redraw: the text between carriage returns, without the erase code.
std::vector<std::string> Redraws(const std::string& out) {
    std::vector<std::string> shown;
    std::size_t at = 0;
    while ((at = out.find('\r', at)) != npos) {
        std::size_t end = out.find_first_of("\r\n", at + 1);
        std::string s = out.substr(at + 1, end == npos ? npos : end - at - 1);
        if (auto k = s.find("\033[K"); k != npos) s.erase(k, 3);
        if (!s.empty()) shown.push_back(s);
        at = at + 1;
    }
    return shown;
}

std::size_t Columns(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::vector<std::string> Lines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(ConsoleProgress, TerminalShowsOneRedrawnLineForTheWholeRun) {
    KESTRUN_LINUX_ONLY("the redrawn line is read from a pseudo-terminal");
    UpdateWorld w;
    w.Publish(Release());
    w.WriteConfig();
    // The large package comes in small pieces, so the line is redrawn while it arrives.
    w.primary->SetFault(w.UrlPath(kLongName + ".zip"), "slow");
    constexpr int kColumns = 120;
    std::vector<std::string> argv{(w.client / "kestrun-cli").string(), "update", "--no-start"};
    const auto start = std::chrono::steady_clock::now();
    auto r = RunInTerminal(argv, w.Options(), kColumns);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    // No bar, no percentages per file: one line, then the summary on a line of its own.
    EXPECT_EQ(r.out.find('#'), npos) << r.out;
    EXPECT_EQ(r.out.find('%'), npos) << r.out;
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    const std::string summary = r.out.substr(r.out.rfind('\r') + 1);
    EXPECT_EQ(summary.rfind("\033[K3 files updated, 312.5 KiB in 0:0", 0), 0u) << summary;
    EXPECT_TRUE(summary.ends_with(" KiB/s)\n")) << summary;

    const auto shown = Redraws(r.out.substr(0, r.out.rfind('\r')));
    ASSERT_FALSE(shown.empty()) << r.out;
    // At most ten redraws a second (the erase before the summary is no redraw).
    EXPECT_LE(static_cast<double>(shown.size()), seconds * 10 + 2) << shown.size() << " in " << seconds << " s";
    bool whole = false, rate = false, shortened = false;
    for (const auto& s : shown) {
        SCOPED_TRACE(s);
        EXPECT_LT(Columns(s), static_cast<std::size_t>(kColumns)) << "the line never wraps";
        EXPECT_NE(s.back(), ' ');
        if (s.find(" files  ") == npos) continue;  // the checks, before the installation
        EXPECT_NE(s.find(" of 312.5 KiB  "), npos) << "bytes of the whole run";
        // Where the long path does not fit, it loses its start, never the file name.
        if (s.find("Kundenliste") != npos) {
            EXPECT_TRUE(s.ends_with("\\Kundenliste mit einem recht langen Namen 2026.dat"));
            shortened = shortened || s.find("…") != npos;
        }
        if (s.find("1/3 files") != npos && s.find(" KiB/s  0:") != npos && s.find(" left  ") != npos) rate = true;
        whole = whole || s.rfind("1/3 files  ", 0) == 0;
    }
    EXPECT_TRUE(whole) << "files done of all, from the first file on";
    EXPECT_TRUE(rate) << "rate and time left while the large file arrives";
    EXPECT_TRUE(shortened) << "with rate and time left the path no longer fits in " << kColumns << " columns";
}

TEST(ConsoleProgress, PipedQuietAndVerbose) {
    UpdateWorld w;
    w.Publish(Release());
    w.WriteConfig();

    // In a pipe: each text a plain line without trailing blanks, then the summary.
    auto r = w.Run({"update", "--no-start"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find('\r'), npos);
    EXPECT_EQ(r.out.find('\033'), npos);
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[0], "Prüfe 1 von 3  \\readme.txt");
    EXPECT_EQ(lines[4], "Download und Update 2 von 3  \\Daten\\Auswertungen\\Kundenliste mit einem recht langen Namen 2026.dat");
    EXPECT_EQ(lines[6].rfind("3 files updated, 312.5 KiB in ", 0), 0u) << lines[6];
    for (const auto& line : lines) EXPECT_NE(line.back(), ' ') << line;

    // Nothing to do: the summary says so.
    r = w.Run({"update", "--no-start"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("Prüfe 3 von 3  \\bin\\tool.dat\n3 files checked, all current\n")) << r.out;

    // -v: every request and its answer besides.
    r = w.Run({"update", "-v", "--no-start"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("GET " + w.primary->url(w.UrlPath("Update.inf")) + " -> HTTP/1."), npos) << r.out;
    EXPECT_NE(r.out.find(" 200 OK\n"), npos) << r.out;

    // -q: errors only, also on a terminal (a pseudo-terminal, on Linux only); a failure still says why.
    if (!kOnWindows) {
        r = RunInTerminal({(w.client / "kestrun-cli").string(), "update", "-q", "--no-start"}, w.Options());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    w.primary->SetFault(w.UrlPath("Update.inf"), "404");
    w.secondary->SetFault(w.UrlPath("Update.inf"), "404");
    r = w.Run({"update", "--quiet", "--no-start"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("404"), npos) << r.err;
}

TEST(ConsoleCommands, WrongUsageHelpAndExitStatuses) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* out;
        const char* err;
    };
    const std::vector<Case> cases = {
        {{}, 2, "", "Usage: kestrun-cli COMMAND"},
        {{"help"}, 0, "Usage: kestrun-cli COMMAND", ""},
        {{"help", "update"}, 0, "Usage: kestrun-cli update [-q|-v] [--no-start]", ""},
        {{"help", "history"}, 0, "Usage: kestrun-cli history", ""},
        {{"help", "nonsense"}, 2, "", "unknown command 'nonsense'"},
        {{"help", "update", "check"}, 2, "", "unexpected argument 'check'"},
        {{"--version", "x"}, 2, "", "unexpected argument 'x'"},
        {{"--help", "update"}, 2, "", "unexpected argument 'update'"},
        {{"frobnicate"}, 2, "", "unknown command 'frobnicate'"},
        {{"update", "now"}, 2, "", "unexpected argument 'now'"},
        {{"update", "-q", "-v"}, 2, "", "-q and -v exclude each other"},
        {{"check", "x"}, 2, "", "unexpected argument 'x'"},
        {{"self-update", "--force"}, 2, "", "unknown option '--force'"},
        {{"history", "all"}, 2, "", "unexpected argument 'all'"},
        {{"config", "all"}, 2, "", "unexpected argument 'all'"},
    };
    TempDir d;  // no "Kestrun.ini": none of this needs one
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        std::ostringstream out, err;
        cli::Context ctx{d.str(), out, err};
        EXPECT_EQ(cli::Run(c.args, ctx), c.exitCode);
        EXPECT_NE(out.str().find(c.out), npos) << out.str();
        EXPECT_NE(err.str().find(c.err), npos) << err.str();
    }
    // Every command's help names each status it can end with.
    for (const char* cmd : {"config", "update", "check", "self-update", "history"}) {
        std::ostringstream out, err;
        cli::Context ctx{d.str(), out, err};
        ASSERT_EQ(cli::Run({"help", cmd}, ctx), 0);
        const std::string help = out.str().substr(out.str().find("Exit status"));
        for (const char* status : {"0", "1", "2"}) EXPECT_NE(help.find(status), npos) << cmd << ": " << help;
    }
}

}  // namespace
}  // namespace kestrun::test
