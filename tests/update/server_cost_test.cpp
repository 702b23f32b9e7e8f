// server_cost_test.cpp -- what a client costs its server, against a real nginx: conditional manifest
// requests answered 304, compressed text transfers, and the 304 replies the client must refuse.
#include <gtest/gtest.h>

#include <functional>

#include "base/manifest.h"
#include "update_world.h"

namespace kestrun::test {
namespace {

constexpr auto npos = std::string::npos;

// The files of a client folder that differ between two snapshots, the validators' state file
// aside (a plain EXPECT_EQ would diff the program's bytes).
std::string Differences(const Tree& a, const Tree& b) {
    std::string out;
    for (const auto& [k, v] : a)
        if (k != kManifestStateName && (!b.count(k) || b.at(k) != v)) out += k + " ";
    for (const auto& [k, v] : b)
        if (!a.count(k)) out += k + " ";
    return out;
}

// nginx's validators are the file's size and its time in whole seconds: a release of the same
// size within the same second would pass for the old one.
void NextSecond(const fs::path& file) {
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
}

std::vector<ShippedFile> Release(const std::string& tag) {
    return {{"a.txt", "a " + tag + "\r\n", true, false},
            {"sub/b.txt", std::string(5000, 'b') + tag, true, false},
            {"c.bin", "c " + tag, false, false}};
}

TEST(ServerCost, UnchangedManifestIsAnswered304AndEveryFileIsStillChecked) {
    NginxWorld n;
    n.Config();
    n.w.Publish(Release("1"));

    // First run: the whole manifest, offered compressed; packages as they are.
    auto r = n.Update();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto manifest = n.Requests("Update.inf");
    ASSERT_GE(manifest.size(), 1u);
    EXPECT_EQ(manifest[0].status, 200);
    EXPECT_TRUE(manifest[0].ifNoneMatch.empty());
    EXPECT_NE(manifest[0].acceptEncoding.find("gzip"), npos) << manifest[0].acceptEncoding;
    auto packages = n.Requests(".zip");
    ASSERT_EQ(packages.size(), 3u);
    for (const auto& p : packages) EXPECT_EQ(p.acceptEncoding, "") << p.uri;
    EXPECT_NE(n.State().find("https://" + n.nginx.httpsHostPort() + n.manifestPath + "\t"), npos) << n.State();

    // Nothing changed: one request, answered 304, under 1 KB on the wire.
    const Tree installed = Snapshot(n.w.client);
    r = n.Update();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "Das Update ist beendet.\n");
    auto log = n.nginx.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].uri, n.manifestPath);
    EXPECT_EQ(log[0].status, 304);
    EXPECT_FALSE(log[0].ifNoneMatch.empty());
    EXPECT_FALSE(log[0].ifModifiedSince.empty());
    EXPECT_LT(log[0].bytesSent, 1024);
    EXPECT_EQ(Differences(Snapshot(n.w.client), installed), "");

    // A damaged local file under an unchanged manifest: the 304 still checks every file.
    WriteFile(n.w.client / "sub/b.txt", std::string(5001, 'x'));
    r = n.Update();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    manifest = n.Requests("Update.inf");
    ASSERT_GE(manifest.size(), 1u);
    EXPECT_EQ(manifest[0].status, 304);
    packages = n.Requests(".zip");
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0].uri, "/NOLK/demo/Update/sub/b.txt.zip");
    EXPECT_EQ(Differences(Snapshot(n.w.client), installed), "");

    // A new release: asked with the old validators, answered in full, installed.
    auto release2 = Release("2");
    n.w.Publish(release2);
    NextSecond(n.w.ServerRoot() / "Update.inf");
    r = n.Update();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    manifest = n.Requests("Update.inf");
    ASSERT_GE(manifest.size(), 1u);
    EXPECT_FALSE(manifest[0].ifNoneMatch.empty());
    EXPECT_EQ(manifest[0].status, 200);
    EXPECT_EQ(n.Requests(".zip").size(), 3u);
    EXPECT_EQ(ReadFile(n.w.client / "Update.inf"), n.w.manifest);
    EXPECT_EQ(ReadFile(n.w.client / "sub/b.txt"), release2[1].content);
    r = n.Update();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(n.nginx.Log().size(), 1u);
    EXPECT_EQ(n.nginx.Log()[0].status, 304);

    // The secondary server keeps validators of its own beside the primary's.
    n.Config({"DefaultUpdateInfURL=https://" + n.nginx.httpsHostPort() + "/NOLK/demo/Update/fehlt.inf"});
    for (int expected : {200, 304}) {
        r = n.Update();
        ASSERT_EQ(r.exitCode, 0) << r.err;
        auto second = n.Requests("Update.inf");
        ASSERT_GE(second.size(), 1u);
        EXPECT_FALSE(second[0].https);
        EXPECT_EQ(second[0].status, expected);
    }
    EXPECT_NE(n.State().find("http://" + n.nginx.httpHostPort() + n.manifestPath + "\t"), npos) << n.State();
    n.Config();
    r = n.Update();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(n.nginx.Log().size(), 1u);
    EXPECT_TRUE(n.nginx.Log()[0].https);
    EXPECT_EQ(n.nginx.Log()[0].status, 304);

    // The environment switch the fleet benchmark once used changes nothing any more.
    ProcessOptions plain;
    plain.env["KESTRUN_BENCH_UNCONDITIONAL"] = "1";
    n.nginx.ClearLog();
    r = n.w.Run({"update", "--no-start"}, plain);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(n.nginx.Log().size(), 1u);
    EXPECT_EQ(n.nginx.Log()[0].status, 304);

    // The benchmark's own build: the same run without validators fetches the whole manifest.
#ifdef KESTRUN_CLI_UNCONDITIONAL_PATH
    fs::copy_file(KESTRUN_CLI_UNCONDITIONAL_PATH, n.w.client / "kestrun-cli", fs::copy_options::overwrite_existing);
    n.nginx.ClearLog();
    r = n.w.Run({"update", "--no-start"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(n.nginx.Log().size(), 1u);
    EXPECT_EQ(n.nginx.Log()[0].status, 200);
#else
    GTEST_SKIP() << "built without KESTRUN_BENCH_VARIANTS: no kestrun-cli-unconditional to compare with";
#endif
}

// A 304 stands for the stored manifest only when that is what the client asked about.
TEST(ServerCost, RefusesNotModifiedWithoutTheStoredManifest) {
    struct Case {
        const char* name;
        std::function<void(NginxWorld&)> damage;  // done to the client's stored manifest
    };
    const Case cases[] = {
        {"stored manifest missing", [](NginxWorld& n) { fs::remove(n.w.client / "Update.inf"); }},
        {"stored manifest changed",
         [](NginxWorld& n) {
             // Were it taken for the server's, this line would fetch a file the server never listed.
             WriteFile(n.w.client / "Update.inf",
                       n.w.manifest + "\\fremd.txt;" + Md5Upper("fremd") + ";5\r\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NginxWorld n;
        n.Config();
        n.w.Publish(Release("1"));
        auto r = n.Update();
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_FALSE(n.State().empty());

        // The primary answers 304 whatever it is asked: the run takes the secondary's manifest.
        c.damage(n);
        n.nginx.SetAlways304(true, n.manifestPath, true);
        r = n.Update();
        ASSERT_EQ(r.exitCode, 0) << r.err;
        auto manifest = n.Requests("Update.inf");
        ASSERT_GE(manifest.size(), 2u);
        EXPECT_TRUE(manifest[0].https);
        EXPECT_EQ(manifest[0].status, 304);
        EXPECT_TRUE(manifest[0].ifNoneMatch.empty()) << "no validators for a manifest that is not the one asked about";
        EXPECT_FALSE(manifest[1].https);
        EXPECT_EQ(manifest[1].status, 200);
        EXPECT_TRUE(n.Requests("fremd.txt.zip").empty());
        EXPECT_EQ(ReadFile(n.w.client / "Update.inf"), n.w.manifest);

        // Both answer 304 and the client is damaged again: the run fails and touches nothing.
        c.damage(n);
        const Tree before = Snapshot(n.w.client);
        n.nginx.SetAlways304(false, n.manifestPath, true);
        r = n.Update();
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("304 Not Modified"), npos) << r.err;
        EXPECT_EQ(r.err.find("Das Update ist beendet."), npos) << r.err;
        EXPECT_TRUE(n.Requests(".zip").empty());
        EXPECT_EQ(Differences(Snapshot(n.w.client), before), "");
    }
}

TEST(ServerCost, TextTravelsCompressedAndItsCapCountsDecodedBytes) {
    NginxWorld n;
    // 2,000 files the client already holds: the run fetches the manifest and stores it.
    std::vector<ShippedFile> files;
    for (int i = 0; i < 2000; ++i)
        files.push_back({"Programm/Modul" + std::to_string(i % 20) + "/datei_" + std::to_string(i) + ".dat",
                         "Inhalt " + std::to_string(i), false, false});
    n.w.Publish(files);
    // File by file: mingw's std::filesystem::copy refuses a folder that exists already.
    for (const auto& e : fs::recursive_directory_iterator(n.w.master)) {
        const fs::path to = n.w.client / fs::relative(e.path(), n.w.master);
        if (e.is_directory())
            fs::create_directories(to);
        else
            fs::copy_file(e.path(), to, fs::copy_options::overwrite_existing);
    }
    const std::string answer = Md5Upper(n.w.manifest) + std::string(200, ' ') + "\r\n";
    WriteFile(n.w.www / "NOLK/demo/update.md5", answer);
    WriteFile(n.w.www / "NOLK/demo/zu-gross.md5", std::string(100000, ' ') + Md5Upper(n.w.manifest));
    WritePackage(n.w.ServerRoot() / "History.rtf.zip", "History.rtf", "{\\rtf1 Neu}", true, false);
    n.Config();

    auto r = n.Update();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto manifest = n.Requests("Update.inf");
    ASSERT_EQ(manifest.size(), 2u) << "compared, then stored";
    for (const auto& m : manifest) {
        EXPECT_EQ(m.status, 200);
        EXPECT_EQ(m.contentEncoding, "gzip");
        EXPECT_LT(m.bodyBytes * 2, static_cast<long long>(n.w.manifest.size()));
    }
    EXPECT_EQ(ReadFile(n.w.client / "Update.inf"), n.w.manifest) << "stored decoded, byte for byte";

    // The availability answer comes compressed and is read decoded.
    n.Config({"UpdateURL=http://" + n.nginx.httpHostPort() + "/NOLK/demo/update.md5"});
    n.nginx.ClearLog();
    r = n.w.Run({"check"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "no update\n");
    ASSERT_EQ(n.nginx.Log().size(), 1u);
    EXPECT_EQ(n.nginx.Log()[0].contentEncoding, "gzip");

    // A few hundred bytes on the wire that decode past the 64 KiB cap are refused.
    n.Config({"UpdateURL=http://" + n.nginx.httpHostPort() + "/NOLK/demo/zu-gross.md5"});
    n.nginx.ClearLog();
    r = n.w.Run({"check"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("ist größer als die Grenze von 65536 Bytes (64 KiB)"), npos) << r.err;
    ASSERT_EQ(n.nginx.Log().size(), 1u);
    EXPECT_LT(n.nginx.Log()[0].bodyBytes, 1024);

    // The history is offered compression too (a ZIP, which nginx sends as it is).
    n.nginx.ClearLog();
    r = n.w.Run({"history"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "{\\rtf1 Neu}");
    ASSERT_EQ(n.nginx.Log().size(), 1u);
    EXPECT_NE(n.nginx.Log()[0].acceptEncoding.find("gzip"), npos);
}

}  // namespace
}  // namespace kestrun::test
