// roundtrip_test.cpp -- kestrun-publish writes what kestrun-cli update installs, over HTTPS and HTTP.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <tuple>

#include "ftp_fixture.h"
#include "http_fixture.h"
#include "publish_support.h"

namespace kestrun::test {
namespace {

// Every regular file below a folder: "/"-separated relative path -> size, content hash, mode bits.
using Files = std::map<std::string, std::tuple<size_t, size_t, fs::perms>>;

Files Snapshot(const fs::path& folder) {
    Files files;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        const std::string content = ReadFile(e.path());
        files[fs::relative(e.path(), folder).generic_string()] = {
            content.size(), std::hash<std::string>{}(content), e.status().permissions() & fs::perms::all};
    }
    return files;
}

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

    void Publish(bool full) {
        std::vector<std::string> argv{KESTRUN_PUBLISH_PATH, "--master",   master.string(), "--ftp-host", "127.0.0.1",
                                      "--ftp-port",         ftp.portText(), "--ftp-user", ftp.user(),  "--ftp-root",
                                      "/NOLK/demo/Update"};
        if (full) argv.insert(argv.end(), {"--full", "--delete-url", secondary.url("/delete")});
        ProcessOptions opts;
        opts.env["KESTRUN_FTP_PASSWORD"] = TestFtpServer::password();
        opts.timeout = std::chrono::seconds(60);
        ProcessResult r = RunProcess(argv, opts);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }

    void Update() {
        ProcessOptions opts;
        opts.cwd = dir.str();
        opts.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"};
        opts.env["LC_ALL"] = "C.UTF-8";
        opts.env["KESTRUN_CHECK_HOST"] = secondary.hostPort();
        opts.timeout = std::chrono::seconds(60);
        ProcessResult r = RunProcess({(client / "kestrun-cli").string(), "update", "--no-start"}, opts);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }

    // The client holds every published file byte for byte with its mode, the manifest as
    // published, and beside them only its own files and those named in `kept`.
    void ExpectClientMatchesMaster(const std::vector<std::string>& kept) {
        Files want = Snapshot(master);
        Files got = Snapshot(client);
        for (const auto& own : {"kestrun-cli", "Kestrun.ini", "Orvelin.ini"}) got.erase(own);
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
    WriteFile(w.master / "Daten" / "Größe ü.txt", "Umlaute im Namen");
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

}  // namespace
}  // namespace kestrun::test
