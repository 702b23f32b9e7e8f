// config_test.cpp -- reading "Kestrun.ini", the address rules, and `kestrun-cli config` both
// in-process and as a real process beside its own configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cli/cli.h"
#include "platform/console_handover.h"
#include "platform/os.h"
#include "platform/file.h"
#include "platform/error.h"
#include "test_support.h"
#include "tools/dm_tools.h"
#include "update/dm_update.h"

namespace kestrun {
namespace {

using test::TempDir;
using test::WriteFile;
namespace fs = std::filesystem;

// Exit status and the two captured output streams of one in-process `config` run.
struct ConfigRun {
    int status;
    std::string out;
    std::string err;
};

ConfigRun RunConfigIn(const TempDir& dir) {
    std::ostringstream out, err;
    cli::Context ctx{dir.str(), out, err};
    int status = cli::Run({"config"}, ctx);
    return {status, out.str(), err.str()};
}

// One AddressRules case. The lines are checked each on its own, not as the whole output.
struct AddressCase {
    const char* name;
    std::string ini;  // the body of section [Tovenhall]
    std::vector<std::string> lines;  // expected among the output
    int status;
};

// Each case writes only a [Tovenhall] body and checks chosen output lines. A line in
// "name!message" form is a rejected template, and any rejection makes the status 1 while the other
// addresses are still printed, as the "Base=" lines next to the errors show.
TEST(ConfigTest, AddressRules) {
    // The host defaults: the first host builds the https addresses and the second host builds the
    // http ones.
    const std::string h1 = kDefaultFTPHost, h2 = kDefaultFTPHost2;
    const AddressCase cases[] = {
        {"defaults", "UpdateUrlPart=kunde7\r\n",
         {"FTPRootPath=/NOLK/%s/Update/", "FTPHost=" + h1, "PrgFileName=Orvelin.exe",
          "DefaultUpdateURL=https://" + h1 + "/NOLK/%s/TestForUpdate.php",
          "DefaultUpdateURL2=http://" + h2 + "/NOLK/%s/TestForUpdate.php",
          "ManifestURL=https://" + h1 + "/NOLK/kunde7/Update/Update.inf",
          "ManifestURL2=http://" + h2 + "/NOLK/kunde7/Update/Update.inf",
          "Base=https://" + h1 + "/NOLK/kunde7/Update/", "Base2=http://" + h2 + "/NOLK/kunde7/Update/",
          "HistoryURL=https://" + h1 + "/NOLK/kunde7/Update/History.rtf.zip",
          "SelfUpdateURL=https://" + h1 + "/NOLK/kunde7/Update/" + platform::UpdaterFileName() + ".zip", "UpdateURL=", "CAFile="},
         0},
        {"a set host moves its server's defaults only", "UpdateUrlPart=k\nFTPHost=a.test\n",
         {"ManifestURL=https://a.test/NOLK/k/Update/Update.inf", "Base=https://a.test/NOLK/k/Update/",
          "HistoryURL=https://a.test/NOLK/k/Update/History.rtf.zip", "Base2=http://" + h2 + "/NOLK/k/Update/"},
         0},
        {"a set address is taken as written", "UpdateUrlPart=k\nFTPHost=a.test\nDefaultUpdateInfURL=https://b.test/%s.inf\n",
         {"ManifestURL=https://b.test/k.inf", "Base=https://a.test/NOLK/k/Update/"}, 0},
        {"root without trailing slash glues names on", "UpdateUrlPart=k\nFTPRootPath=/r/%s\n",
         {"HistoryURL=https://" + h1 + "/r/kHistory.rtf.zip"}, 0},
        {"template without %s", "UpdateUrlPart=k\nFTPRootPath2=/fixed/\n", {"Base2=http://" + h2 + "/fixed/"}, 0},
        {"%% gives %", "UpdateUrlPart=k\nDefaultUpdateInfURL2=http://c.test/100%%/%s\n",
         {"ManifestURL2=http://c.test/100%/k"}, 0},
        {"names in lower case", "updateurlpart=k\nftphost2=d.test\n", {"ManifestURL2=http://d.test/NOLK/k/Update/Update.inf"},
         0},
        {"UpdateURL as written", "UpdateUrlPart=k\nUpdateURL=https://e.test/check?x=%s\n",
         {"UpdateURL=https://e.test/check?x=%s"}, 0},
        {"other % sequence", "UpdateUrlPart=k\nDefaultUpdateInfURL=https://b.test/%d/%s\n",
         {"ManifestURL!Die Adressvorlage \"https://b.test/%d/%s\" enth\xC3\xA4lt \"%d\"; erlaubt sind nur \"%s\" und \"%%\".",
          "Base=https://" + h1 + "/NOLK/k/Update/"},
         1},
        {"second %s", "UpdateUrlPart=k\nFTPRootPath=/%s/%s/\n",
         {"Base!Die Adressvorlage \"/%s/%s/\" enth\xC3\xA4lt \"%s\" mehr als einmal.", "ManifestURL2=http://" + h2 + "/NOLK/k/Update/Update.inf"},
         1},
        {"trailing %", "UpdateUrlPart=k\nFTPRootPath2=/a%\n", {"Base2!Die Adressvorlage \"/a%\" enth\xC3\xA4lt \"%\"; erlaubt sind nur \"%s\" und \"%%\"."}, 1},
        {"% before a letter beyond ASCII: the whole letter is quoted", "UpdateUrlPart=k\nFTPRootPath=/%\xC3\xA4%s/\n",
         {"Base!Die Adressvorlage \"/%\xC3\xA4%s/\" enth\xC3\xA4lt \"%\xC3\xA4\"; erlaubt sind nur \"%s\" und \"%%\"."}, 1},
        {"% before a three-byte character", "UpdateUrlPart=k\nFTPRootPath2=/%\xE2\x82\xAC/\n",
         {"Base2!Die Adressvorlage \"/%\xE2\x82\xAC/\" enth\xC3\xA4lt \"%\xE2\x82\xAC\"; erlaubt sind nur \"%s\" und \"%%\"."}, 1},
    };
    // Each case gets its own folder, so no Kestrun.ini is left over from the case before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The header line ends in "\r\n" while most bodies use "\n", so the cases also cover mixed
        // line endings.
        WriteFile(dir / "Kestrun.ini", "[Tovenhall]\r\n" + c.ini);
        ConfigRun r = RunConfigIn(dir);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Appending "\n" ties the match to the end of a line but not to its start, and the order
        // of the lines is not checked.
        for (const auto& line : c.lines) EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
    }
}

// Building TdmUpdate reads the configuration. A missing file or a missing or empty UpdateUrlPart
// must end the program through the UI with one message: kMissingConfigText, "\r\n", and the
// detail.
TEST(ConfigTest, MissingUpdateLocationStopsWithTheMessage) {
    // The message as specified, then which key of which file ("{ini}") is missing.
    struct Case {
        const char* ini;
        std::string detail;
    };
    // A null ini means no file is written. The [Other] case shows that a key in another section
    // counts as missing.
    const Case cases[] = {
        {nullptr, "Die Datei {ini} fehlt"},
        {"[Tovenhall]\r\nFTPHost=a.test\r\n", "Der Schlüssel UpdateUrlPart im Abschnitt [Tovenhall] der Datei {ini} fehlt"},
        {"[Tovenhall]\r\nUpdateUrlPart=\r\n", "Der Schlüssel UpdateUrlPart im Abschnitt [Tovenhall] der Datei {ini} ist leer"},
        {"[Other]\r\nUpdateUrlPart=k\r\n", "Der Schlüssel UpdateUrlPart im Abschnitt [Tovenhall] der Datei {ini} fehlt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini ? c.ini : "no file");
        TempDir dir;
        if (c.ini) WriteFile(dir / "Kestrun.ini", c.ini);
        std::ostringstream messages;
        platform::ConsoleHandover ui(messages);
        TdmTools tools;
        TdmUpdate update(tools, ui, dir.str());
        EXPECT_TRUE(ui.Terminated());
        std::string detail = c.detail;
        // Puts the temp folder's Kestrun.ini path into the expected detail, because the message
        // names the full path.
        detail.replace(detail.find("{ini}"), 5, (dir / "Kestrun.ini").string());
        EXPECT_EQ(ui.shownMessages(), std::vector<std::string>{std::string(kMissingConfigText) + "\r\n" + detail});
    }
}

// One folder is shared by all cases, and each case overwrites its Kestrun.ini before building a
// new TdmUpdate.
TEST(ConfigTest, CAFileIsResolvedAndApplied) {
    struct Case {
        std::string value;
        std::string expected;
    };
    TempDir dir;
    // Resolved as the system resolves a path: on Windows "/" becomes "\\" and an absolute path
    // names its drive.
    const std::string absolute = test::kOnWindows ? "C:\\kestrun\\ca.pem" : "/etc/kestrun/ca.pem";
    // A relative value is resolved against the configuration folder and normalised, an absolute
    // value is kept as written, and an empty value stays empty.
    const Case cases[] = {{"certs/ca.pem", platform::Utf8FromPath((dir.path() / "certs/ca.pem").lexically_normal())},
                          {absolute, absolute},
                          {"", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        WriteFile(dir / "Kestrun.ini", "[Tovenhall]\nUpdateUrlPart=k\nCAFile=" + c.value + "\n");
        std::ostringstream messages;
        platform::ConsoleHandover ui(messages);
        TdmTools tools;
        TdmUpdate update(tools, ui, dir.str());
        EXPECT_FALSE(ui.Terminated());
        EXPECT_EQ(update.CAFile, c.expected);
        // The resolved path must reach both the updater's own field and the TLS settings of the
        // tools it was given.
        EXPECT_EQ(tools.tlsSettings().caFile, c.expected);
    }
}

TEST(ConfigTest, UnreadableConfigurationStopsWithItsReason) {
    TempDir dir;
    // The value is one that makes reading the configuration fail, so construction must stop.
    WriteFile(dir / "Kestrun.ini", "[Tovenhall]\nUpdateUrlPart=UTF7-coded:+A\n");
    std::ostringstream messages;
    platform::ConsoleHandover ui(messages);
    TdmTools tools;
    TdmUpdate update(tools, ui, dir.str());
    EXPECT_TRUE(ui.Terminated());
    ASSERT_EQ(ui.shownMessages().size(), 1u);
    // Only checks that exactly one message is shown and that it names the file. The exact wording
    // of the reason is not pinned down.
    EXPECT_NE(ui.shownMessages()[0].find("Kestrun.ini"), std::string::npos) << ui.shownMessages()[0];
}

// kestrun-cli as a user runs it: copied beside a "Kestrun.ini", started from elsewhere.
TEST(ConfigTest, CliConfigAsARealProcess) {
    TempDir dir;
    // The copied executable must find its configuration beside itself, since it is started with
    // "/" as its working folder.
    fs::copy_file(KESTRUN_CLI_PATH, dir / "kestrun-cli");
    WriteFile(dir / "Kestrun.ini",
              "; sample\r\n[Tovenhall]\r\nUpdateUrlPart=musterhaus\r\nFTPHost=127.0.0.1:8443\r\n"
              "FTPHost2=127.0.0.1:8080\r\nPrgFileName=Orvelin.exe\r\nCAFile=ca.pem\r\n"
              "UpdateURL=https://127.0.0.1:8443/NOLK/musterhaus/TestForUpdate.php\r\n");
    test::ProcessOptions opts;
    opts.cwd = "/";
    auto r = test::RunProcess({(dir / "kestrun-cli").string(), "config"}, opts);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string d = dir.str();
    // The full output in order: the keys as they stand after defaults are applied, then the
    // derived addresses. Unlike the in-process cases, every line is pinned. CAFile is resolved
    // against the executable's folder with the platform separator.
    EXPECT_EQ(r.out,
              "UpdateUrlPart=musterhaus\n"
              "FTPRootPath=/NOLK/%s/Update/\n"
              "FTPHost=127.0.0.1:8443\n"
              "DefaultUpdateURL=https://127.0.0.1:8443/NOLK/%s/TestForUpdate.php\n"
              "DefaultUpdateInfURL=https://127.0.0.1:8443/NOLK/%s/Update/Update.inf\n"
              "FTPRootPath2=/NOLK/%s/Update/\n"
              "FTPHost2=127.0.0.1:8080\n"
              "DefaultUpdateURL2=http://127.0.0.1:8080/NOLK/%s/TestForUpdate.php\n"
              "DefaultUpdateInfURL2=http://127.0.0.1:8080/NOLK/%s/Update/Update.inf\n"
              "PrgFileName=Orvelin.exe\n"
              "CAFile=" + d + (test::kOnWindows ? "\\" : "/") + "ca.pem\n"
              "ManifestURL=https://127.0.0.1:8443/NOLK/musterhaus/Update/Update.inf\n"
              "ManifestURL2=http://127.0.0.1:8080/NOLK/musterhaus/Update/Update.inf\n"
              "Base=https://127.0.0.1:8443/NOLK/musterhaus/Update/\n"
              "Base2=http://127.0.0.1:8080/NOLK/musterhaus/Update/\n"
              "HistoryURL=https://127.0.0.1:8443/NOLK/musterhaus/Update/History.rtf.zip\n"
              "SelfUpdateURL=https://127.0.0.1:8443/NOLK/musterhaus/Update/" + platform::UpdaterFileName() + ".zip\n"
              "UpdateURL=https://127.0.0.1:8443/NOLK/musterhaus/TestForUpdate.php\n");

    // Without the file, the run must fail with status 1, print nothing on stdout, and give the
    // same message as the in-process case on stderr. That message keeps its "\r\n" inside and ends
    // in "\n".
    fs::remove(dir / "Kestrun.ini");
    r = test::RunProcess({(dir / "kestrun-cli").string(), "config"}, opts);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(kMissingConfigText) + "\r\nDie Datei " + (dir / "Kestrun.ini").string() + " fehlt\n");
}

}  // namespace
}  // namespace kestrun
