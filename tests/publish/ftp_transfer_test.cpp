// ftp_transfer_test.cpp -- the module's FTP steps: connect, upload into mirrored folders, download and unpack.
#include <gtest/gtest.h>

#include <algorithm>

#include "ftp_fixture.h"
#include "publish_support.h"
#include "publish/ftp_client.h"
#include "publish/zip_writer.h"

namespace kestrun::test {
namespace {

size_t Count(const std::vector<std::string>& cmds, const std::string& verb) {
    return static_cast<size_t>(std::count_if(cmds.begin(), cmds.end(), [&](const std::string& c) {
        return c == verb || c.rfind(verb + " ", 0) == 0;
    }));
}

TEST(FtpTransfer, ConnectStartsAfreshAndRefusesAPortThatIsNoNumber) {
    TestFtpServer server;
    LoggedTools t;
    ASSERT_TRUE(t.publish.FTPConnect("127.0.0.1", server.portText(), server.user(), server.password()));
    ASSERT_TRUE(t.publish.FTPConnect("127.0.0.1", " " + server.portText(), server.user(), server.password()));
    EXPECT_EQ(Count(server.Commands(), "QUIT"), 1u) << "the first connection is closed before the second";
    EXPECT_NE(ErrorOf([&] { t.publish.FTPConnect("127.0.0.1", "21a", server.user(), server.password()); })
                  .find("'21a' ist kein gültiger Integerwert"),
              std::string::npos);
    EXPECT_FALSE(t.publish.IdFTP1->Connected());
    EXPECT_EQ(Count(server.Commands(), "QUIT"), 2u);
    EXPECT_EQ(Count(server.Commands(), "USER"), 2u);
    EXPECT_TRUE(t.publish.FTPDisConnect());
}

TEST(FtpTransfer, UploadWalksDownFromTheRootMakingOnlyMissingFolders) {
    struct Case {
        const char* name;
        std::string rel;                        // below the master folder
        std::vector<std::string> existingDirs;  // below the FTP root before the upload
        size_t listings;
        size_t made;
        bool lands;  // the file arrives below the FTP root at rel
    };
    const std::vector<Case> cases{
        {"directly in the master folder", "a.txt", {}, 0, 0, true},
        {"two levels, neither on the server", "Bin/Sub/b.txt", {}, 2, 2, true},
        {"second level exists", "Bin/Sub/b.txt", {"Bin"}, 2, 1, true},
        // Folder names compare exactly: on this case-sensitive server "bin" is another folder.
        {"folder exists in other letter case", "bin/c.txt", {"BIN"}, 1, 1, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TestFtpServer server;
        fs::create_directories(server.home() / "root");
        for (const auto& d : tc.existingDirs) fs::create_directories(server.home() / "root" / d);
        TempDir master;
        WriteFile(master / tc.rel, "content of " + tc.rel);
        LoggedTools t;
        ASSERT_TRUE(t.publish.FTPConnect("127.0.0.1", server.portText(), server.user(), server.password()));
        server.ClearCommands();
        const std::string error =
            ErrorOf([&] { EXPECT_TRUE(t.publish.UploadFile(master.str(), "/root", (master / tc.rel).string())); });
        EXPECT_EQ(error.empty(), tc.lands) << error;
        const auto cmds = server.Commands();
        EXPECT_EQ(Count(cmds, "MLSD"), tc.listings);
        EXPECT_EQ(Count(cmds, "MKD"), tc.made);
        if (tc.lands) {
            EXPECT_EQ(ReadFile(server.home() / "root" / tc.rel), "content of " + tc.rel);
        }
    }
}

TEST(FtpTransfer, DownloadFetchesTheManifestPlainAndOtherFilesAsPackages) {
    TestFtpServer server;
    const fs::path root = server.home() / "upd";
    TempDir scratch;
    WriteFile(scratch / "tool.exe", "tool bytes");
    fs::create_directories(root / "Bin");
    WriteSingleEntryZip((scratch / "tool.exe").string(), "tool.exe", (root / "Bin" / "tool.exe.zip").string());
    WriteFile(root / "Update.inf", "\\Bin\\tool.exe;X;10\r\n");

    LoggedTools t;
    ASSERT_TRUE(t.publish.FTPConnect("127.0.0.1", server.portText(), server.user(), server.password()));
    TempDir local;
    const std::string lroot = (local / "master").string();
    fs::create_directories(lroot);

    // The manifest into the temporary folder beside the local root, replacing an older copy.
    WriteFile(local / "temp" / "Update.inf", "older copy");
    EXPECT_TRUE(t.publish.DownloadFileViaFTP(lroot, "/upd", "\\Update.inf", "\\..\\temp"));
    EXPECT_EQ(ReadFile(local / "temp" / "Update.inf"), "\\Bin\\tool.exe;X;10\r\n");

    // A package is fetched beside its target, unpacked and removed.
    EXPECT_TRUE(t.publish.DownloadFileViaFTP(lroot, "/upd", "\\Bin\\tool.exe", ""));
    EXPECT_EQ(ReadFile(local / "master" / "Bin" / "tool.exe"), "tool bytes");
    EXPECT_FALSE(fs::exists(local / "master" / "Bin" / "tool.exe.zip"));

    // A server without a manifest is no error with a temporary folder, which is made all the same.
    fs::remove(root / "Update.inf");
    fs::remove_all(local / "temp");
    EXPECT_FALSE(t.publish.DownloadFileViaFTP(lroot, "/upd", "\\Update.inf", "\\..\\temp"));
    EXPECT_TRUE(fs::is_directory(local / "temp"));
    // Without one, and for a missing remote folder, it is.
    EXPECT_NE(ErrorOf([&] { t.publish.DownloadFileViaFTP(lroot, "/upd", "\\Update.inf", ""); }), "");
    EXPECT_NE(ErrorOf([&] { t.publish.DownloadFileViaFTP(lroot, "/upd", "\\Nope\\x.txt", ""); }), "");
}

// A copy of a small program is the running program here, so that moving it aside harms nothing.
TEST(FtpTransfer, DownloadMovesTheRunningProgramAsideOnlyForItsOwnName) {
    TestFtpServer server;
    TempDir dir;
    // The program's file as each system names it; ".old" takes the place of its extension.
    const std::string exe = kOnWindows ? ".exe" : "";
    const fs::path program = dir / ("publisher" + exe);
    struct Case {
        std::string file;
        bool moved;
    };
    // The updater's own name and the program's name in other letter case are other files.
    const std::vector<Case> cases{{"kestrun" + exe, false}, {"PUBLISHER" + exe, false}, {"publisher" + exe, true}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& tc = cases[i];
        SCOPED_TRACE(tc.file);
        // Folders of each case's own: on Windows names differing only in case are one file.
        const std::string n = std::to_string(i);
        fs::create_directories(server.home() / ("upd" + n));
        WriteFile(dir / ("src" + n) / tc.file, "new " + tc.file);
        WriteSingleEntryZip((dir / ("src" + n) / tc.file).string(), tc.file,
                            (server.home() / ("upd" + n) / (tc.file + ".zip")).string());
        fs::remove(program);
        fs::copy_file(FTP_PROBE, program);
        WriteFile(dir / "publisher.old", "stale");
        ProcessOptions opts;
        opts.env = {{"KESTRUN_FTP_USER", server.user()}, {"KESTRUN_FTP_PASSWORD", server.password()}};
        opts.timeout = std::chrono::seconds(60);
        const fs::path client = dir / ("client" + n);
        ProcessResult r =
            RunProcess({program.string(), server.portText(), "/upd" + n, client.string(), "\\" + tc.file}, opts);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "1\n");
        EXPECT_EQ(ReadFile(client / tc.file), "new " + tc.file);
        EXPECT_EQ(fs::exists(program), !tc.moved);
        EXPECT_EQ(ReadFile(dir / "publisher.old") == "stale", !tc.moved);
    }
}

TEST(FtpTransfer, UnZipFileKeepsAPackageThatLacksItsFile) {
    TempDir dir;
    WriteFile(dir / "other.txt", "other");
    WriteSingleEntryZip((dir / "other.txt").string(), "other.txt", (dir / "want.txt.zip").string());
    fs::remove(dir / "other.txt");
    LoggedTools t;
    EXPECT_FALSE(t.publish.UnZipFile((dir / "want.txt").string()));
    EXPECT_TRUE(fs::exists(dir / "want.txt.zip"));
    EXPECT_EQ(ReadFile(dir / "other.txt"), "other");
    EXPECT_NE(ErrorOf([&] { t.publish.UnZipFile((dir / "missing.txt").string()); }), "");
}

}  // namespace
}  // namespace kestrun::test
