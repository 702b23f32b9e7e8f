// roundtrip_test.cpp -- kestrun-publish writes what kestrun-cli update installs, over HTTPS and HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <tuple>

#include "ftp_fixture.h"
#include "http_fixture.h"
#include "publish_support.h"

namespace kestrun::test {
namespace {

class RoundTrip {
public:
    RoundTrip() {
        fs::create_directories(ftp.home() / "NOLK" / "demo" / "Update");
        master = dir / "master";
        client = dir / "client";
        fs::create_directories(client);
        fs::copy_file(KESTRUN_CLI_PATH, client / "kestrun-cli");
        secondary.ServeBytes("/delete", "");
        WriteFile(client / "Kestrun.ini", "[Tovenhall]\r\nUpdateUrlPart=demo\r\nFTPHost=" + primary.hostPort() +
                                              "\r\nFTPHost2=" + secondary.hostPort() + "\r\nCAFile=" +
                                              TestPki::Get().caFile + "\r\nPrgFileName=Orvelin.sh\r\n");
    }

    ProcessResult TryPublish(bool full, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{KESTRUN_PUBLISH_PATH, "--master",   master.string(), "--ftp-host", "127.0.0.1",
                                      "--ftp-port",         ftp.portText(), "--ftp-user", ftp.user(),  "--ftp-root",
                                      "/NOLK/demo/Update"};
        if (full) argv.insert(argv.end(), {"--full", "--delete-url", secondary.url("/delete")});
        argv.insert(argv.end(), extra.begin(), extra.end());
        ProcessOptions opts;
        opts.env["KESTRUN_FTP_PASSWORD"] = TestFtpServer::password();
        opts.timeout = std::chrono::seconds(60);
        return RunProcess(argv, opts);
    }

    void Publish(bool full, const std::vector<std::string>& extra = {}) {
        ProcessResult r = TryPublish(full, extra);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }

    ProcessResult TryUpdate() {
        ProcessOptions opts;
        opts.cwd = dir.str();
        opts.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"};
        opts.env["LC_ALL"] = "C.UTF-8";
        opts.env["KESTRUN_CHECK_HOST"] = secondary.hostPort();
        opts.timeout = std::chrono::seconds(60);
        return RunProcess({(client / "kestrun-cli").string(), "update", "--no-start"}, opts);
    }

    void AddToConfig(const std::string& line) {
        WriteFile(client / "Kestrun.ini", ReadFile(client / "Kestrun.ini") + line + "\r\n");
    }

    void Update() {
        ProcessResult r = TryUpdate();
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }

    // The client holds every published file byte for byte with its mode, the manifest as
    // published, and beside them only its own files and those named in `kept`.
    void ExpectClientMatchesMaster(const std::vector<std::string>& kept) {
        Files want = Snapshot(master);
        Files got = Snapshot(client);
        for (const auto& own : {"kestrun-cli", "Kestrun.ini", "Orvelin.ini", ".kestrun-update.state", ".kestrun-check.state"})
            got.erase(own);
        for (const auto& k : kept) got.erase(k);
        for (const auto& skipped : {"Thumbs.db", ".cache/data.bin"}) want.erase(skipped);
        got.erase("Update.inf");
        want.erase("Update.inf");
        EXPECT_EQ(got, want);
        EXPECT_EQ(ReadFile(client / "Update.inf"), ReadFile(ftp.home() / "NOLK" / "demo" / "Update" / "Update.inf"));
    }

    TempDir dir;
    fs::path master, client;
    TestFtpServer ftp;
    // Both servers publish the FTP home, as a web server would publish the FTP tree.
    TestHttpServer primary{TestHttpServer::Options{ftp.home().string(), true, false, ""}};
    TestHttpServer secondary{TestHttpServer::Options{ftp.home().string(), false, false, ""}};
};

TEST(RoundTrip, PublishedUpdatesInstallIdenticallyFullThenIncremental) {
    RoundTrip w;
    WriteFile(w.master / "Orvelin.sh", "#!/bin/sh\necho Orvelin\n");
    fs::permissions(w.master / "Orvelin.sh", fs::perms(0755));
    WriteFile(w.master / "Orvelin.dat", RandomBytes(40000, 11));
    WriteFile(w.master / "empty.cfg", "");
    WriteFile(w.master / ".settings", "hidden file");
    WriteFile(w.master / "Bin" / "Sub" / "deep.txt", std::string(5000, 'd'));
    WriteFile(w.master / "Daten" / U8("Größe ü.txt"), "Umlaute im Namen");
    WriteFile(w.master / "Daten" / "old.txt", "leaves with the next publication");
    WriteFile(w.master / "Thumbs.db", "never published");
    WriteFile(w.master / ".cache" / "data.bin", "never published");

    w.Publish(true);
    w.Update();
    w.ExpectClientMatchesMaster({});

    WriteFile(w.master / "Orvelin.dat", RandomBytes(40000, 12));
    WriteFile(w.master / "Bin" / "Neu" / "new.txt", "added");
    fs::remove(w.master / "Daten" / "old.txt");
    w.Publish(false);
    EXPECT_FALSE(fs::exists(w.ftp.home() / "NOLK" / "demo" / "Update" / "Daten" / "old.txt.zip"));
    // This time the primary is gone: the secondary serves the same layout over plain HTTP.
    w.primary.Stop();
    w.Update();
    // The updater never deletes: the file that left the master stays on the client.
    w.ExpectClientMatchesMaster({"Daten/old.txt"});
    EXPECT_EQ(ReadFile(w.client / "Daten" / "old.txt"), "leaves with the next publication");
}

// Odd but legal names: each is either published and then installed byte for byte, or refused by
// the publisher before any request reaches a server.
TEST(RoundTrip, EveryNameIsInstalledExactlyOrRefusedBeforeTheServerIsTouched) {
    const std::string deep = [] {
        std::string p;
        for (int i = 0; i < 40; ++i) p += "tief" + std::to_string(i) + "/";
        return p + "unten.txt";
    }();
    // Published: a name and the bytes it must arrive with.
    const std::vector<std::pair<std::string, std::string>> published{
        {"sub/ab:c.txt", "colon"},
        {"sub/c.txt", "the file after the colon, never replaced by it"},
        {"xy:Orvelin.ini", "not the client's settings"},
        {"a*", "abc"},
        {"a!", std::string(100, '!')},
        {"what?.txt", "question"},
        {"hash#tag.txt", "hash"},
        {"100%.txt", "percent"},
        {"%41.txt", "not A.txt"},
        {"plus+minus.txt", "plus"},
        {"a&b=c.txt", "ampersand and equals"},
        {"del\x7f.txt", "DEL"},
        {" leading.txt", "leading space"},
        {"trailing.txt ", "trailing space"},
        {"UPDATE.INF", "upper"},
        {"update.inf", "lower"},
        {"Update.INF", "mixed"},
        {"sub/Update.inf", "in a folder"},
        {std::string(247, 'n') + ".txt", "251 bytes, the longest name a package can carry"},
        {std::string(255, 'f') + "/x.txt", "below a folder name of 255 bytes"},
        {deep, "deep"},
    };
    // Refused: a name and a part of the message that must name it or the reason.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"C:notes.txt", "C:notes.txt"},
        {"sub/C:x", "sub/C:x"},
        {"semi;colon.txt", "semi;colon.txt"},
        {"back\\slash.txt", "back\\slash.txt"},
        {"line\nbreak.txt", "break.txt"},
        {"tab\tname.txt", "Steuerzeichen"},
        {"bad\xff\xfe.txt", "UTF-8"},
        {std::string(251, 'l') + ".txt", std::string(251, 'l') + ".txt"},
        {".kestrun-123.download", ".kestrun-123.download"},
        {"sub/.kestrun-7.tmp", ".kestrun-7.tmp"},
    };

    // Names Windows cannot hold: the characters it reserves (":" "*" "?" "\\"), control characters,
    // a trailing space, and the manifest's own name in another case (one file there).
    auto windowsHolds = [](const std::string& name) {
        if (name.find_first_of(":*?\\\"<>|") != std::string::npos || name.back() == ' ') return false;
        if (std::any_of(name.begin(), name.end(), [](char c) { return c > 0 && c < 32; })) return false;
        if (name.find('\xff') != std::string::npos) return false;  // no UTF-16 for it
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower != "update.inf";
    };

    RoundTrip w;
    const fs::path master = w.master;
    for (size_t i = 0; i < refused.size(); ++i) {
        const auto& [name, part] = refused[i];
        SCOPED_TRACE(name);
        if (kOnWindows && !windowsHolds(name)) continue;
        w.master = w.dir / ("refused" + std::to_string(i));
        WriteFile(w.master / "fine.txt", "publishable");
        WriteFile(w.master / U8(name), "refused");
        ProcessResult r = w.TryPublish(true);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("kann nicht veröffentlicht werden"), std::string::npos) << r.err;
        EXPECT_EQ(w.ftp.Commands(), std::vector<std::string>{});
        EXPECT_EQ(w.secondary.Requests(), std::vector<std::string>{});
    }
    w.master = master;

    // Nor, on Windows, a published path beyond MAX_PATH (260 characters): the folder walk
    // (std::filesystem of mingw's runtime) cannot read such folders.
    auto windowsPublishes = [&](const std::string& name) { return windowsHolds(name) && name.size() < 200; };
    for (const auto& [name, content] : published)
        if (!kOnWindows || windowsPublishes(name)) WriteFile(w.master / U8(name), content);
    // The manifest itself: replaced by the new one, never published as a file.
    WriteFile(w.master / "Update.inf", "an old manifest");
    WriteFile(w.client / "Orvelin.ini", "[Eigenes]\r\nWert=1\r\n");
    w.Publish(true);
    ASSERT_NO_FATAL_FAILURE(w.Update());
    w.ExpectClientMatchesMaster({});
    for (const auto& [name, content] : published) {
        if (kOnWindows && !windowsPublishes(name)) continue;
        EXPECT_EQ(ReadFile(w.client / U8(name)), content) << name;
    }
    EXPECT_EQ(ReadFile(w.client / "Orvelin.ini").rfind("[Eigenes]\r\nWert=1\r\n", 0), 0u);
    if (!kOnWindows) {  // there "UPDATE.INF" is "Update.inf"
        EXPECT_FALSE(fs::exists(w.ftp.home() / "NOLK" / "demo" / "Update" / "UPDATE.INF"));
    }

    // Every size and checksum the client computes agrees with the manifest: nothing to fetch.
    ProcessResult again = w.TryUpdate();
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out.find("Download und Update"), std::string::npos) << again.out;
}

// A key made by kestrun-publish, publications signed with it, and a client that holds its public
// half: every signed publication installs; one published without the key is refused.
TEST(RoundTrip, SignedPublicationsInstallAndAnUnsignedOneIsRefused) {
    RoundTrip w;
    const std::string key = (w.dir / "publisher.pem").string();
    ProcessResult made = RunProcess({KESTRUN_PUBLISH_PATH, "--generate-key", key});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ASSERT_EQ(made.out.size(), 45u) << "one base64 line: " << made.out;
    w.AddToConfig("UpdatePublicKey=" + made.out.substr(0, 44));

    const fs::path sig = w.ftp.home() / "NOLK" / "demo" / "Update" / "Update.inf.sig";
    auto sequenceOnServer = [&] {
        const std::string text = ReadFile(sig);
        const auto at = text.find("\nsequence ") + 10;
        return std::stoull(text.substr(at, text.find('\n', at) - at));
    };
    auto storedSequence = [&] {
        const std::string text = ReadFile(w.client / ".kestrun-update.state");
        const auto at = text.find("UpdateSequence=") + 15;
        return std::stoull(text.substr(at, text.find_first_of("\r\n", at) - at));
    };

    WriteFile(w.master / "Orvelin.sh", "#!/bin/sh\necho Orvelin\n");
    WriteFile(w.master / "Daten" / "a.bin", RandomBytes(20000, 1));
    w.Publish(true, {"--sign-key", key});
    const auto first = sequenceOnServer();
    w.Update();
    w.ExpectClientMatchesMaster({});
    EXPECT_EQ(storedSequence(), first);

    // Published twice within a second: the number still grows, and the signature goes up
    // after the packages and before the manifest.
    WriteFile(w.master / "Daten" / "a.bin", RandomBytes(20000, 2));
    w.ftp.ClearCommands();
    w.Publish(false, {"--sign-key", key});
    EXPECT_GT(sequenceOnServer(), first);
    const std::string root = "/NOLK/demo/Update/";
    EXPECT_EQ(w.ftp.Stored(), (std::vector<std::string>{root + "Daten/a.bin.zip", root + "Update.inf.sig",
                                                        root + "Update.inf", "/NOLK/demo/update.md5"}));
    w.Update();
    w.ExpectClientMatchesMaster({});
    EXPECT_EQ(storedSequence(), sequenceOnServer());

    // Without the key the old signature no longer fits the new manifest: nothing is installed.
    WriteFile(w.master / "Daten" / "a.bin", RandomBytes(20000, 3));
    w.Publish(false);
    const std::string before = ReadFile(w.client / "Daten" / "a.bin");
    ProcessResult r = w.TryUpdate();
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("SHA-256"), std::string::npos) << r.err;
    EXPECT_TRUE(ReadFile(w.client / "Daten" / "a.bin") == before);

    // A key file that holds no key stops the publication before the server is touched.
    WriteFile(w.dir / "bad.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    w.ftp.ClearCommands();
    r = w.TryPublish(false, {"--sign-key", (w.dir / "bad.pem").string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("bad.pem"), std::string::npos) << r.err;
    EXPECT_EQ(w.ftp.Commands(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrun::test
