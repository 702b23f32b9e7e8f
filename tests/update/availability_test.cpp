// availability_test.cpp -- kestrun-cli check and self-update as real processes, and the version
// record that every program carries.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include <sstream>

#include "cli/cli.h"
#include "platform/error.h"
#include "platform/os.h"
#include "update/version_info.h"
#include "update_world.h"

namespace kestrun::test {
namespace {

// Runs kestrun-cli against an UpdateWorld, whose client folder and primary and secondary servers
// can serve bytes, inject faults and list the requests they received. The tests check exit codes,
// output, the LastUpdateTest date in Kestrun.ini and which files changed. The check tests drive
// the once-a-day rule through that date and compare the served answer with the MD5 of the local
// Update.inf. The self-update tests are parameterized, and they use WithRecord on the CLI binary
// to produce an updater with another version. The signal tests stall a request, signal the process
// while it waits, and then inspect the exit status and any leftover files.
constexpr auto npos = std::string::npos;

// A date `days` from today in the short format the programs use (they run with LC_ALL=C.UTF-8,
// whose date format is the same as this process's "C" locale).
std::string DateText(int days) {
    std::time_t now = std::time(nullptr);
    std::tm t = *std::localtime(&now);
    // mktime normalizes the shifted day, so -400 rolls back across months and years. Setting noon
    // keeps a daylight saving shift from moving the date past midnight, and tm_isdst -1 lets
    // mktime decide whether daylight saving applies.
    t.tm_mday += days;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    std::mktime(&t);
    char buf[64];
    // Under wine the user's format is the en-US "M/d/yyyy" (the programs' LC_ALL=C.UTF-8 maps to it).
    return std::string(buf, std::strftime(buf, sizeof buf, kOnWindows ? "%m/%d/%Y" : "%x", &t));
}

std::string LastUpdateTest(const fs::path& ini) {
    std::string text = ReadFile(ini);
    auto at = text.find("LastUpdateTest=");
    if (at == npos) return "<none>";
    auto end = text.find_first_of("\r\n", at);
    // 15 is the length of "LastUpdateTest=". When the value is on the last line without a line
    // break, end is npos and substr returns the rest of the text.
    return text.substr(at + 15, end - at - 15);
}

// The local Update.inf is a copy of the published manifest, so serving that manifest's MD5 means
// "no update". UpdateURL points at the secondary server's answer path, and Asked reports whether
// the program fetched it.
struct CheckWorld {
    CheckWorld() {
        w.Publish({{"a.txt", "a\r\n", true, false}});
        WriteFile(w.client / "Update.inf", w.manifest);
    }
    void Config(const std::string& lastUpdateTest) {
        std::vector<std::string> extra{"UpdateURL=" + w.secondary->url(answerPath)};
        if (lastUpdateTest != "<none>") extra.push_back("LastUpdateTest=" + lastUpdateTest);
        w.WriteConfig(extra);
    }
    bool Asked() const {
        for (const auto& p : w.secondary->Requests())
            if (p == answerPath) return true;
        return false;
    }
    UpdateWorld w;
    const std::string answerPath = "/NOLK/demo/update.md5";
};

TEST(Check, OnceADay) {
    struct Case {
        std::string stored;  // "<none>": no key
        bool asked;
    };
    // A missing, empty, unparseable or past date makes the program fetch the answer. Today's date,
    // with or without a time after it, and a future date both count as already checked.
    const std::vector<Case> cases = {
        {"<none>", true},
        {"", true},
        {"kein Datum", true},
        {DateText(-1), true},
        {DateText(-400), true},
        {DateText(0), false},
        {DateText(0) + " 08:15", false},
        {DateText(0) + " 23:59:59", false},
        {DateText(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("LastUpdateTest=" + c.stored);
        CheckWorld cw;
        cw.Config(c.stored);
        // The answer always matches the manifest, so every row prints "no update". The rows differ
        // only in whether the server was asked.
        cw.w.secondary->ServeBytes(cw.answerPath, Md5Upper(cw.w.manifest) + "\r\n");
        auto r = cw.w.Run({"check"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "no update\n");
        EXPECT_EQ(cw.Asked(), c.asked);
        // After a fetch, the date is rewritten to today in the platform's short format. Without a
        // fetch, the stored value stays as it was.
        EXPECT_EQ(LastUpdateTest(cw.w.client / "Kestrun.ini"), c.asked ? platform::ShortDateToday() : c.stored);
    }
}

TEST(Check, AnswerAgainstTheLocalManifest) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& md5)> answer;
        bool localManifest;
        const char* out;
    };
    // The answer is trimmed of surrounding white space but compared case-sensitively. Without a
    // local Update.inf, any answer that is not blank counts as an update, and a blank answer
    // counts as none.
    const std::vector<Case> cases = {
        {"same MD5 with white space around", [](const std::string& m) { return " \t" + m + "\r\n\r\n"; }, true,
         "no update\n"},
        {"another MD5", [](const std::string&) { return Md5Upper("neu"); }, true, "update available\n"},
        {"the MD5 in lower case never matches",
         [](const std::string& m) {
             std::string s = m;
             for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
             return s;
         },
         true, "update available\n"},
        {"no local manifest", [](const std::string& m) { return m; }, false, "update available\n"},
        {"no local manifest and a blank answer", [](const std::string&) { return std::string(" \r\n"); }, false,
         "no update\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CheckWorld cw;
        cw.Config("<none>");
        cw.w.secondary->ServeBytes(cw.answerPath, c.answer(Md5Upper(cw.w.manifest)));
        if (!c.localManifest) fs::remove(cw.w.client / "Update.inf");
        auto r = cw.w.Run({"check"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(Check, FailuresAndNoConnection) {
    CheckWorld cw;
    // No connectivity: nothing is read or written, and there is no update to report.
    cw.Config("<none>");
    auto ini = ReadFile(cw.w.client / "Kestrun.ini");
    ProcessOptions offline;
    // An unreachable KESTRUN_CHECK_HOST counts as no connection. The run reports no update, leaves
    // Kestrun.ini byte-identical and never asks the secondary server.
    offline.env["KESTRUN_CHECK_HOST"] = "127.0.0.1:1";
    auto r = cw.w.Run({"check"}, offline);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "no update\n");
    EXPECT_EQ(ReadFile(cw.w.client / "Kestrun.ini"), ini);
    EXPECT_FALSE(cw.Asked());

    // The answer cannot be fetched: its error, exit 1; the day counts as checked.
    cw.w.secondary->SetFault(cw.answerPath, "404");
    r = cw.w.Run({"check"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("404"), npos) << r.err;
    // Even though the fetch failed, today's date is written.
    EXPECT_EQ(LastUpdateTest(cw.w.client / "Kestrun.ini"), platform::ShortDateToday());

    // An answer without end: stopped at its cap, exit 1.
    cw.w.secondary->SetFault(cw.answerPath, "endless");
    // Config rewrites the ini without LastUpdateTest. Otherwise the date written in the 404 step
    // would make this run skip the fetch.
    cw.Config("<none>");
    r = cw.w.Run({"check"});
    EXPECT_EQ(r.exitCode, 1);
    // The answer is capped at 65536 bytes, and the message quotes both the URL and the cap.
    EXPECT_NE(r.err.find("Die Antwort von " + cw.w.secondary->url(cw.answerPath) +
                         " ist größer als die Grenze von 65536 Bytes (64 KiB)"),
              npos)
        << r.err;

    // No UpdateURL: the configuration message, exit 1, the date written already.
    cw.w.WriteConfig({"LastUpdateTest=" + DateText(-1)});
    r = cw.w.Run({"check"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("ini Datei mit der Updatekonfiguration fehlt!\r\nDer Schlüssel UpdateURL im Abschnitt "
                         "[Tovenhall] der Datei " +
                         (cw.w.client / "Kestrun.ini").string() + " fehlt"),
              npos)
        << r.err;
    EXPECT_EQ(LastUpdateTest(cw.w.client / "Kestrun.ini"), platform::ShortDateToday());
}

// The program file with its version record changed in place (same length).
std::string WithRecord(const std::string& exe, const std::string& from, const std::string& to) {
    std::string record = std::string("KESTRUN-VERSION-1\0", 18) + "FileVersion" + std::string(1, '\0') + "1.4.4.0";
    auto at = exe.find(record);
    if (at == npos) throw std::runtime_error("no version record in the program");
    std::string patched = exe;
    auto inner = patched.find(from, at);
    patched.replace(inner, from.size(), to);
    return patched;
}

// A self-update takes seconds: each row is a test case of its own, so that CTest runs them side by side.
struct VersionCase {
    const char* name;
    std::function<void(const fs::path& file, const std::string& cli)> arrange;  // the updater's file in the client folder
    int exitCode;
    bool replaced;
};

// With PrintTo defined, gtest prints a parameter as its row name rather than as raw struct bytes.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class UpdaterVersions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(UpdaterVersions, ReplacesTheUpdaterOnlyWhenItsVersionDiffers) {
    const VersionCase& c = GetParam();
    const std::string cli = ReadFile(KESTRUN_CLI_PATH);
    const std::string updater = platform::UpdaterFileName();
    UpdateWorld w;
    // The package offered on the server holds the CLI binary itself as the updater.
    WritePackage(w.ServerRoot() / (updater + ".zip"), updater, cli, true, true);
    c.arrange(w.client / updater, cli);
    auto r = w.Run({"self-update"});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // A replacement shows as the notice on stderr plus exactly one request to the primary server.
    // An unchanged updater triggers neither.
    const bool announced = r.err.find(updater + " ist veraltet und wird nun aktualisiert") != npos;
    EXPECT_EQ(announced, c.replaced) << r.err;
    EXPECT_EQ(w.primary->Requests().size(), c.replaced ? 1u : 0u);
    if (c.replaced) {
        // EXPECT_TRUE with == avoids printing two whole programs if the comparison fails.
        EXPECT_TRUE(ReadFile(w.client / updater) == cli);
    }
    if (c.exitCode != 0) {
        EXPECT_NE(r.err.find(updater), npos) << "the error names the file: " << r.err;
    }
}

// A different version, or a record whose key is not "FileVersion", leads to a replacement. A file
// with no version section, a file that is not a program, or a missing file ends with exit 1 and
// nothing downloaded.
INSTANTIATE_TEST_SUITE_P(
    SelfUpdate, UpdaterVersions,
    ::testing::Values(
        VersionCase{"SameVersion", [](const fs::path& f, const std::string& cli) { WriteFile(f, cli); }, 0, false},
        VersionCase{"AnotherVersion",
                    [](const fs::path& f, const std::string& cli) { WriteFile(f, WithRecord(cli, "1.4.4.0", "1.4.5.0")); },
                    0, true},
        VersionCase{"RecordWithoutAVersion",
                    [](const fs::path& f, const std::string& cli) {
                        WriteFile(f, WithRecord(cli, "FileVersion", "Fremdwert__"));
                    },
                    0, true},
        VersionCase{"NoRecord",
                    [](const fs::path& f, const std::string&) {
                        // objcopy removes only the version section, which leaves a working program
                        // without a record.
                        auto r = RunProcess(
                            {"/usr/bin/objcopy", "--remove-section", kVersionSection, KESTRUN_CLI_PATH, f.string()});
                        ASSERT_EQ(r.exitCode, 0) << r.err;
                    },
                    1, false},
        VersionCase{"NotAProgram", [](const fs::path& f, const std::string&) { WriteFile(f, "#!/bin/sh\n"); }, 1, false},
        VersionCase{"Missing", [](const fs::path&, const std::string&) {}, 1, false}),
    [](const ::testing::TestParamInfo<VersionCase>& c) { return std::string(c.param.name); });

// SIGINT, SIGTERM and SIGHUP end check, self-update and history as they end an update: the
// request under way stops, the updater stays as it was, no temporary file stays, the text says
// what was cancelled and the status names the signal as a shell would.
TEST(ConsoleSignals, CancelCheckSelfUpdateAndHistory) {
#ifdef _WIN32
    KESTRUN_LINUX_ONLY("POSIX signals; Windows has console control events (cancel_signals_windows.cpp)");
#else
    const std::string cli = ReadFile(KESTRUN_CLI_PATH);
    const std::string updater = platform::UpdaterFileName();
    const std::string outdated = WithRecord(cli, "1.4.4.0", "1.4.5.0");
    const std::string answer = "/NOLK/demo/update.md5";
    struct Command {
        const char* name;
        std::string stalled;  // the request that never ends
        const char* text;
    };
    const std::vector<Command> commands = {
        {"check", answer, "Die Prüfung wurde abgebrochen"},
        {"self-update", "", "Das Update wurde abgebrochen"},
        {"history", "", "Der Abruf der Änderungshistorie wurde abgebrochen"},
    };
    struct Signal {
        int sig;
        const char* name;
    };
    for (const Command& c : commands) {
        for (const Signal& s : {Signal{SIGINT, "SIGINT"}, Signal{SIGTERM, "SIGTERM"}, Signal{SIGHUP, "SIGHUP"}}) {
            SCOPED_TRACE(std::string(c.name) + " " + s.name);
            UpdateWorld w;
            w.Publish({{"a.txt", "a\r\n", true, false}});
            WritePackage(w.ServerRoot() / (updater + ".zip"), updater, cli, true, true);
            WritePackage(w.ServerRoot() / "History.rtf.zip", "History.rtf", "{\\rtf1 Neu}", true, false);
            w.WriteConfig({"UpdateURL=" + w.primary->url(answer)});
            // Longer than what the stalled server sends before it stops.
            WriteFile(w.www / answer.substr(1), Md5Upper(w.manifest) + std::string(200, ' ') + "\n");
            WriteFile(w.client / updater, outdated);
            std::string stalled = c.stalled;
            // For self-update and history, the request that stalls is the package download, whose
            // URL path comes from the world.
            if (std::string(c.name) == "self-update") stalled = w.UrlPath(updater + ".zip");
            if (std::string(c.name) == "history") stalled = w.UrlPath("History.rtf.zip");
            w.primary->SetFault(stalled, "stall");

            const fs::path errFile = w.dir.path() / "stderr.txt";
            // The shell sends stderr to a file and then execs kestrun-cli with $0, $1 and $2
            // filled from the arguments that follow. The signal therefore reaches kestrun-cli
            // directly, and the exit status is its own.
            BackgroundProcess run({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>\"$2\"", (w.client / "kestrun-cli").string(),
                                   c.name, errFile.string()},
                                  w.Options());
            auto asked = [&] {
                const auto r = w.primary->Requests();
                return std::find(r.begin(), r.end(), stalled) != r.end();
            };
            // Waits up to 300 × 100 ms for the stalled request to arrive, so the signal lands
            // while the request is under way.
            for (int k = 0; k < 300 && !asked(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_TRUE(asked());
            run.Kill(s.sig);
            // A status of 128 plus the signal number is how a shell reports death by that signal,
            // for example 130 for SIGINT.
            EXPECT_EQ(run.Wait(), 128 + s.sig);
            const std::string err = ReadFile(errFile);
            EXPECT_NE(err.find(std::string(c.text) + " (" + s.name + ")."), npos) << err;
            EXPECT_TRUE(ReadFile(w.client / updater) == outdated) << "the updater stays as it was";
            // Temporary files are recognized by the ".kestrun-" prefix anywhere under the client
            // folder.
            for (const auto& e : fs::recursive_directory_iterator(w.client))
                EXPECT_FALSE(e.path().filename().string().starts_with(".kestrun-")) << e.path();
        }
    }
#endif
}

// The updater's archive is unpacked for the updater's entry alone: without it the self-update
// fails and writes nothing.
using Entries = std::vector<std::pair<std::string, std::string>>;

struct ArchiveCase {
    const char* name;
    std::function<Entries(const std::string& updater, const std::string& cli)> entries;  // (name, content)
    int exitCode;
};

void PrintTo(const ArchiveCase& c, std::ostream* os) { *os << c.name; }

class UpdaterArchives : public ::testing::TestWithParam<ArchiveCase> {};

TEST_P(UpdaterArchives, TakesOnlyTheUpdatersEntry) {
    const ArchiveCase& c = GetParam();
    const std::string cli = ReadFile(KESTRUN_CLI_PATH);
    const std::string updater = platform::UpdaterFileName();
    const std::string outdated = WithRecord(cli, "1.4.4.0", "1.4.3.0");
    UpdateWorld w;
    WriteArchive(w.ServerRoot() / (updater + ".zip"), c.entries(updater, cli));
    WriteFile(w.client / updater, outdated);
    fs::permissions(w.client / updater, fs::perms(0755));
    // Comparing snapshots of the whole client folder, minus the updater, proves that other.txt,
    // client.sh and every other entry in the archive stayed unwritten.
    const auto before = Snapshot(w.client);
    auto r = w.Run({"self-update"});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    auto after = Snapshot(w.client);
    // On success the updater becomes the CLI, and on failure it keeps the outdated bytes. ==
    // avoids printing binaries.
    EXPECT_TRUE(after[updater] == (c.exitCode == 0 ? cli : outdated));
    after.erase(updater);
    auto rest = before;
    rest.erase(updater);
    EXPECT_EQ(after, rest) << "nothing but the updater is written";
    if (c.exitCode != 0) {
        EXPECT_NE(r.err.find(updater), npos) << r.err;
    }
}

// The updater's entry is found by its bare name even under "bin/". Without such an entry the
// self-update exits 1.
INSTANTIATE_TEST_SUITE_P(
    SelfUpdate, UpdaterArchives,
    ::testing::Values(ArchiveCase{"WithoutTheUpdatersEntry",
                                  [](const std::string&, const std::string&) {
                                      return Entries{{"client.sh", "fremd"}, {"other.txt", "fremd"}};
                                  },
                                  1},
                      ArchiveCase{"BesideOtherEntries",
                                  [](const std::string& updater, const std::string& cli) {
                                      return Entries{{"other.txt", "fremd"}, {"bin/" + updater, cli}, {"client.sh", "fremd"}};
                                  },
                                  0}),
    [](const ::testing::TestParamInfo<ArchiveCase>& c) { return std::string(c.param.name); });

TEST(VersionRecord, EveryProgramCarriesItAndOthersAreRefused) {
    EXPECT_EQ(ReadFileVersion(platform::ExecutablePath()), "1.4.4.0") << "this test program links the base layer too";
    TempDir d;
    const std::string cli = ReadFile(KESTRUN_CLI_PATH);
    // A binary cut to 64 bytes, a binary cut in half, a bare ELF magic and an empty file all have
    // to throw Error. The literal is split so that \x7f does not swallow the hex digit E.
    for (const auto& bad : {cli.substr(0, 64), cli.substr(0, cli.size() / 2), std::string("\x7f" "ELF"), std::string()}) {
        WriteFile(d / "x", bad);
        EXPECT_THROW(ReadFileVersion((d / "x").string()), Error);
    }
}

TEST(ConsoleCommands, HelpAndBadOptions) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* out;
        const char* err;
    };
    // Help exits 0 and prints the usage on out. An unknown option exits 2 and is named on err.
    // --no-start belongs to update alone, so check rejects it. An empty expected text matches any
    // output.
    const std::vector<Case> cases = {
        {{"update", "--help"}, 0, "Usage: kestrun-cli update [-q|-v] [--no-start]", ""},
        {{"check", "--help"}, 0, "Usage: kestrun-cli check", ""},
        {{"self-update", "-h"}, 0, "Usage: kestrun-cli self-update", ""},
        {{"update", "--no-strat"}, 2, "", "unknown option '--no-strat'"},
        {{"check", "--no-start"}, 2, "", "unknown option '--no-start'"},
    };
    TempDir d;  // no "Kestrun.ini": help must not need one
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::ostringstream out, err;
        // cli::Run runs in-process, with a working folder and the two string streams in place of
        // the console.
        cli::Context ctx{d.str(), out, err};
        EXPECT_EQ(cli::Run(c.args, ctx), c.exitCode);
        EXPECT_NE(out.str().find(c.out), npos) << out.str();
        EXPECT_NE(err.str().find(c.err), npos) << err.str();
    }
}

}  // namespace
}  // namespace kestrun::test
