// publish_content_test.cpp -- what a completed publication promises its clients: every manifest line
// describes the bytes of its package, signatures never go back, each manifest is seen as new by
// the web servers' validators, and a path that turns from file to folder is named.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/digest.h"
#include "nginx_fixture.h"
#include "publish/signing.h"
#include "publish_support.h"

namespace kestrun::test {
namespace {

// The manifest line of `rel` ("\\a.txt") on the site.
std::string ManifestLine(const FtpSite& site, const std::string& rel) {
    const std::string manifest = ReadFile(site.folder / "Update.inf");
    const auto at = manifest.find(rel + ";");
    return at == std::string::npos ? std::string() : manifest.substr(at, manifest.find("\r\n", at) - at);
}

// Log events also go to `hook`.
void Hook(LoggedTools& t, std::function<void(const std::string&)> hook) {
    const auto forward = t.tools.OnLogEvent;
    t.tools.OnLogEvent = [forward, hook](const std::string& m, std::int32_t no, std::int32_t c) {
        forward(m, no, c);
        hook(m);
    };
}

// A file that grows while it is published is described as it was packed: its manifest line and
// its package agree, and clients install it. A full publication reads each file only to pack it
// (no file is hashed beforehand); an incremental one hashes first and packs what changed.
TEST(PublishedRelease, AFileChangedWhilePublishedIsDescribedAsItWasPacked) {
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "full" : "incremental");
        TestFtpServer ftp;
        ClientWorld w(FtpSite::Of(ftp));
        WriteFile(w.master / "a.txt", "first");
        WriteFile(w.master / "b.txt", "bee");
        WriteFile(w.master / "Sub" / "c.txt", "sea");
        if (!full) {
            ProcessResult r = w.TryPublish(true);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            WriteFile(w.master / "a.txt", "second");
        }
        LoggedTools t;
        // Incremental: when the last file's text comes, the first is hashed and nothing is packed
        // yet. Full: packing runs already, whether or not it has met the first file.
        Hook(t, [&](const std::string& m) {
            if (m.rfind(full ? "lösche FTP Target" : "MD5 3 von 3", 0) == 0)
                std::ofstream(w.master / "a.txt", std::ios::app) << ", appended later";
        });
        ASSERT_EQ(w.PublishWith(t, full), "");
        const std::string content = ReadFile(w.master / "a.txt");
        const std::string packed = InspectPackage((w.site.folder / "a.txt.zip").string()).content;
        EXPECT_EQ(ManifestLine(w.site, "\\a.txt"),
                  "\\a.txt;" + HexUpper(Md5(packed)) + ";" + std::to_string(packed.size()));
        if (!full) {
            EXPECT_EQ(packed, content);
        }
        bool hashedAhead = false;
        for (const auto& m : t.log) hashedAhead = hashedAhead || m.rfind("MD5 ", 0) == 0;
        EXPECT_EQ(hashedAhead, !full);

        FileMap installed;
        ProcessResult r = w.UpdateNewClient(&installed);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(installed["a.txt"], packed);
    }
}

// The delete address of a full publication removes the old signature; the next sequence number
// still follows the one the server held, so clients that accepted it take the new publication.
TEST(PublishedRelease, ASignedFullPublicationNeverLowersTheSequence) {
    TestFtpServer ftp;
    ClientWorld w(FtpSite::Of(ftp));
    const auto key = TSigningKey::Generate((w.dir / "key.pem").string());
    WriteFile(w.master / "a.txt", "release 1");
    LoggedTools t;
    t.publish.fSigningKey = key;
    ASSERT_EQ(w.PublishWith(t, false), "");

    // Quick publications (or a clock ahead) have taken the number well beyond the time.
    const std::uint64_t ahead = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                               std::chrono::system_clock::now().time_since_epoch())
                                                               .count()) +
                                100000;
    WriteFile(w.site.folder / "Update.inf.sig",
              key->SignatureFileFor(ReadFile(w.site.folder / "Update.inf"), ahead));
    const fs::path client = w.NewClient({"UpdatePublicKey=" + Base64Encode(key->PublicKey())});
    ProcessResult r = w.Update(client);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_NE(ReadFile(client / ".kestrun-update.state").find("UpdateSequence=" + std::to_string(ahead)), std::string::npos);

    // The delete address clears what the server publishes, as the endpoint is meant to.
    WriteFile(w.master / "a.txt", "release 2");
    Hook(t, [&](const std::string& m) {
        if (m == "lösche FTP Target") {
            fs::remove_all(w.site.folder);
            fs::create_directories(w.site.folder);
        }
    });
    ASSERT_EQ(w.PublishWith(t, true), "");
    const std::string sig = ReadFile(w.site.folder / "Update.inf.sig");
    const auto at = sig.find("\nsequence ") + 10;
    EXPECT_EQ(std::stoull(sig.substr(at, sig.find('\n', at) - at)), ahead + 1);
    r = w.Update(client);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(client / "a.txt"), "release 2");
}

// Two publications within one second whose manifests have the same size: nginx's validators are
// the file's time in seconds and its size, so the second manifest must get a time of its own or
// a client that asks conditionally would keep the first.
TEST(PublishedRelease, EachManifestGetsAModificationTimeOfItsOwn) {
    TestFtpServer ftp;
    const FtpSite site = FtpSite::Of(ftp);
    TestNginx nginx({.root = site.served.string(), .gzip = true, .http2 = false});
    ClientWorld w(site);
    const fs::path client = w.NewClient();
    WriteFile(client / "Kestrun.ini", "[Tovenhall]\r\nUpdateUrlPart=demo\r\nFTPHost=" + nginx.httpsHostPort() +
                                          "\r\nFTPHost2=" + nginx.httpHostPort() + "\r\nCAFile=" +
                                          TestPki::Get().caFile + "\r\nPrgFileName=Orvelin.sh\r\n");
    WriteFile(w.master / "a.txt", "AAAA");
    LoggedTools t;
    // Both publications and the update between them fit into one second as a rule.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::this_thread::sleep_for(std::chrono::seconds(1) - (now % std::chrono::seconds(1)) + std::chrono::milliseconds(20));
    ASSERT_EQ(w.PublishWith(t, true), "");
    const auto first = fs::last_write_time(site.folder / "Update.inf");
    ProcessResult r = w.Update(client);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_EQ(ReadFile(client / "a.txt"), "AAAA");

    WriteFile(w.master / "a.txt", "BBBB");
    ASSERT_EQ(w.PublishWith(t, false), "");
    const auto second = fs::last_write_time(site.folder / "Update.inf");
    EXPECT_NE(std::chrono::floor<std::chrono::seconds>(first), std::chrono::floor<std::chrono::seconds>(second));
    r = w.Update(client);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(client / "a.txt"), "BBBB");
}

// A path that was a file and is now a folder, or the other way round, publishes, and the
// publisher names it, since clients holding the old release meet the other kind in its place.
TEST(PublishedRelease, PathsThatTurnFromFileToFolderOrBackAreNamed) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "incremental");
        TestFtpServer ftp;
        ClientWorld w(FtpSite::Of(ftp));
        WriteFile(w.master / "Daten", "a file");
        WriteFile(w.master / "Bin" / "Sub" / "x.dll", "x");
        WriteFile(w.master / "keep.txt", "k");
        ProcessResult r = w.TryPublish(true);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out.find("Achtung"), std::string::npos) << r.out;

        fs::remove(w.master / "Daten");
        WriteFile(w.master / "Daten" / "neu.txt", "now a folder");
        fs::remove_all(w.master / "Bin");
        WriteFile(w.master / "Bin", "now a file");
        r = w.TryPublish(full);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("Achtung: \\Daten war bisher eine Datei und ist jetzt ein Ordner\n"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Achtung: \\Bin war bisher ein Ordner und ist jetzt eine Datei\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("Achtung: \\Bin\\Sub"), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace kestrun::test
