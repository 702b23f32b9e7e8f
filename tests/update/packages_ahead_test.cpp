// packages_ahead_test.cpp -- packages fetched ahead of the install from a real nginx: as HTTP/2
// streams of one connection when HTTPS offers it, else on a few HTTP/1.1 connections; installed
// in manifest order either way, and a package missing in the middle stops the run cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "base/manifest.h"
#include "platform/file.h"
#include "update_world.h"

namespace kestrun::test {
namespace {

constexpr auto npos = std::string::npos;

// Enough files of mixed sizes that many are in flight at once; every folder holds a few.
std::vector<ShippedFile> ManyFiles(int count) {
    std::vector<ShippedFile> files;
    for (int k = 0; k < count; ++k) {
        const auto size = static_cast<std::size_t>(50 + (k * 7919) % 90000);
        files.push_back({"d" + std::to_string(k % 9) + (k % 4 == 0 ? "/sub dir" : "") + "/f" + std::to_string(k) + ".dat",
                         Filler(size, static_cast<unsigned>(k)), k % 3 != 0, false});
    }
    return files;
}

// The relative paths of the "Download und Update" texts, in the order they came.
std::vector<std::string> Downloads(const std::string& out, const std::string& prefix) {
    std::vector<std::string> rels;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(prefix + "Download und Update ", 0) != 0) continue;
        std::string rel = line.substr(line.find("  \\") + 3);
        std::replace(rel.begin(), rel.end(), '\\', '/');
        rels.push_back(rel);
    }
    return rels;
}

// Every entry below a folder, hidden ones and folders included.
std::set<std::string> Entries(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        out.insert(fs::relative(e.path(), folder).generic_string() + (e.is_directory() ? "/" : ""));
    return out;
}

// "%20" and the like back to their bytes: nginx logs the path as it was sent.
std::string Unescaped(const std::string& s) {
    std::string out;
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (s[k] == '%' && k + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(k + 1, 2), nullptr, 16));
            k += 2;
        } else {
            out += s[k];
        }
    }
    return out;
}

bool HaveNginx() { return fs::exists("/usr/sbin/nginx"); }
constexpr const char* kNoNginx = "nginx is not installed (scripts/install-deps installs nginx-light)";

struct PathCase {
    const char* name;
    bool http2;        // nginx's HTTPS server offers h2
    bool viaSecondary;  // the primary is unreachable: plain HTTP
    const char* protocol;
    std::size_t maxConnections;
};

// However the packages travel, each is asked for once, installed after the one before it, and
// the run ends as a run of one file at a time would.
TEST(PackagesAhead, TravelAsTheServerAllowsAndInstallInManifestOrder) {
    if (!HaveNginx()) GTEST_SKIP() << kNoNginx;
    const std::vector<PathCase> cases = {
        {"HTTPS with HTTP/2: streams of one connection", true, false, "HTTP/2.0", 1},
        {"HTTPS without HTTP/2: a few connections", false, false, "HTTP/1.1", 8},
        {"plain HTTP secondary: a few connections", true, true, "HTTP/1.1", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NginxWorld n(c.http2);
        n.Config();
        if (c.viaSecondary) {
            std::string ini = ReadFile(n.w.client / "Kestrun.ini");
            ini.replace(ini.find(n.nginx.httpsHostPort()), n.nginx.httpsHostPort().size(), "127.0.0.1:1");
            WriteFile(n.w.client / "Kestrun.ini", ini);
        }
        const auto release = ManyFiles(150);
        n.w.Publish(release);
        // An old copy of every fifth file, and one current file that is not fetched.
        for (std::size_t k = 0; k < release.size(); k += 5) {
            fs::create_directories((n.w.client / U8(release[k].rel)).parent_path());
            WriteFile(n.w.client / U8(release[k].rel), k == 10 ? release[k].content : "alt");
        }

        auto r = n.Update();
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "Das Update ist beendet.\n");

        std::vector<std::string> expected;
        for (std::size_t k = 0; k < release.size(); ++k)
            if (k != 10) expected.push_back(release[k].rel);
        EXPECT_EQ(Downloads(r.out, c.viaSecondary ? "S2: " : ""), expected);

        // In manifest order on the disk too: each file took its place (a rename, which sets its
        // change time) after the one before it, though later ones may be unpacked earlier.
        std::int64_t last = 0;
        for (std::size_t k = 0; k < release.size(); ++k) {
            const fs::path p = n.w.client / U8(release[k].rel);
            EXPECT_EQ(Md5Upper(ReadFile(p)), Md5Upper(release[k].content)) << release[k].rel;
            if (k == 10) continue;
            platform::FileState st;
            ASSERT_FALSE(platform::StateOf(platform::Utf8FromPath(p), st)) << release[k].rel;
            EXPECT_GE(st.changedNs, last) << release[k].rel << " was replaced before an earlier file";
            last = st.changedNs;
        }
        for (const auto& e : Entries(n.w.client))
            if (e != kManifestStateName && e != kCheckRecordName) {
                EXPECT_EQ(e.find(".kestrun-"), npos) << e;
            }
        EXPECT_EQ(ReadFile(n.w.client / "Update.inf"), n.w.manifest);

        const auto packages = n.Requests(".zip");
        std::vector<std::string> asked, wanted;
        std::map<long long, int> connections;  // connection -> the packages it carried
        for (const auto& p : packages) {
            asked.push_back(Unescaped(p.uri));
            ++connections[p.connection];
            EXPECT_EQ(p.https, !c.viaSecondary) << p.uri;
            EXPECT_EQ(p.protocol, c.protocol) << p.uri;
            EXPECT_EQ(p.status, 200) << p.uri;
        }
        for (const auto& rel : expected) wanted.push_back(n.w.UrlPath(rel + ".zip"));
        std::sort(asked.begin(), asked.end());
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(asked, wanted);
        // Kept and reused: 149 packages over a few connections. A connection may carry only one
        // or two when the others were busy with their handshakes (slow under wine).
        EXPECT_LE(connections.size(), c.maxConnections);
        EXPECT_GE(connections.size(), 1u);
        // The manifest to store is asked for after the last file, on a connection of the packages.
        const auto manifests = n.Requests("Update.inf");
        ASSERT_EQ(manifests.size(), 2u) << "compared, then stored";
        EXPECT_EQ(manifests[1].protocol, c.protocol);
        EXPECT_TRUE(connections.count(manifests[1].connection));
    }
}

// A package missing in the middle: the run stops there with the server's status, keeps what it
// installed before, and removes what ran ahead with the folders made for it.
TEST(PackagesAhead, AMissingPackageOverHttp2StopsTheRunAndLeavesNothingAhead) {
    if (!HaveNginx()) GTEST_SKIP() << kNoNginx;
    NginxWorld n(true);
    n.Config();
    std::vector<ShippedFile> release;
    for (int k = 0; k < 60; ++k)
        release.push_back({"n" + std::to_string(k) + "/f.dat", Filler(3000 + static_cast<std::size_t>(k) * 101, static_cast<unsigned>(k)),
                           true, false});
    n.w.Publish(release);
    fs::remove(n.w.ServerRoot() / "n20" / "f.dat.zip");
    WriteFile(n.w.client / "n20" / "f.dat", "alt");

    auto r = n.Update();
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    // The status line as the server sent it, then the server, the address and the cause.
    EXPECT_NE(r.err.find("Primärserver: HTTP/2 404\r\nPrimärserver: Die Adresse https://" + n.nginx.httpsHostPort() +
                         "/NOLK/demo/Update/n20/f.dat.zip kann nicht abgerufen werden: nicht gefunden (HTTP 404)"),
              npos)
        << r.err;
    EXPECT_EQ(r.err.find("Das Update ist beendet."), npos) << r.err;
    EXPECT_NE(r.out.find("Download und Update 21 von 60  \\n20\\f.dat\n"), npos) << r.out;
    EXPECT_EQ(r.out.find("Download und Update 22 von 60"), npos) << r.out;

    std::set<std::string> expected{"kestrun-cli", "Kestrun.ini", "n20/", "n20/f.dat"};
    for (int k = 0; k < 20; ++k) {
        expected.insert("n" + std::to_string(k) + "/");
        expected.insert("n" + std::to_string(k) + "/f.dat");
    }
    EXPECT_EQ(Entries(n.w.client), expected);
    for (int k = 0; k < 20; ++k) EXPECT_EQ(ReadFile(n.w.client / ("n" + std::to_string(k)) / "f.dat"), release[static_cast<std::size_t>(k)].content);
    EXPECT_EQ(ReadFile(n.w.client / "n20" / "f.dat"), "alt");

    std::set<long long> connections;
    for (const auto& p : n.Requests(".zip")) {
        connections.insert(p.connection);
        EXPECT_EQ(p.protocol, "HTTP/2.0") << p.uri;
    }
    EXPECT_EQ(connections.size(), 1u);
}

}  // namespace
}  // namespace kestrun::test
