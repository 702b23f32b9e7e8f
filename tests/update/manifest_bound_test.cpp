// manifest_bound_test.cpp -- what a manifest may cost a run, against a real nginx that compresses
// it: a small answer that unpacks to tens of millions of lines is refused early, within a bounded
// memory, while a real manifest of 10^6 lines still installs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <iostream>

#include "base/manifest.h"
#include "tools/transfer_caps.h"
#include "update_world.h"

namespace kestrun::test {
namespace {

constexpr auto npos = std::string::npos;

// The bound a whole run keeps, whatever the server sends. Sanitizers multiply memory, so only
// the normal build measures it; and the runs of a million lines, whose parsing and checking the
// smaller cases already take through the sanitizers, cost them ten minutes there.
constexpr long kRunBoundKiB = 256 * 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasuresMemory = false;
#define SKIP_SCALE_UNDER_SANITIZERS() GTEST_SKIP() << "a run at this scale is measured in the normal build"
#else
constexpr bool kMeasuresMemory = true;
#define SKIP_SCALE_UNDER_SANITIZERS() (void)0
#endif

std::vector<std::string> PackageRequests(const NginxWorld& n) {
    std::vector<std::string> out;
    for (const auto& e : n.Requests(".zip")) out.push_back(e.uri);
    return out;
}

// 26.8 million lines of "\a;;" (LF line ends) fit under the byte cap and travel as a gzip answer of a few
// hundred KB; each line would cost a run memory, a check and a request.
TEST(ManifestBound, ALineBombIsRefusedBeforeAnyPackageWithinTheBound) {
    NginxWorld n;
    n.Config();
    const std::string line = "\\a;;\n";
    const std::size_t lines = static_cast<std::size_t>(kMaxManifestBytes) / line.size();
    std::string bomb;
    bomb.reserve(lines * line.size());
    for (std::size_t k = 0; k < lines; ++k) bomb += line;
    WriteFile(n.w.ServerRoot() / "Update.inf", bomb);
    std::string().swap(bomb);

    const ProcessResult r = n.Update();
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Update.inf hat mehr als " + std::to_string(kMaxManifestLines) + " Zeilen"), npos) << r.err;
    EXPECT_EQ(r.out.find("Prüfe"), npos) << "refused before any line is checked";
    EXPECT_TRUE(PackageRequests(n).empty());
    const auto manifests = n.Requests("/Update.inf");
    ASSERT_FALSE(manifests.empty());
    EXPECT_EQ(manifests.front().contentEncoding, "gzip") << "the bomb came compressed";
    std::cout << "line bomb: " << lines << " lines, " << manifests.front().bodyBytes
              << " bytes on the wire; peak resident memory " << r.maxRssKiB / 1024 << " MiB\n";
    if (kMeasuresMemory) {
        EXPECT_LE(r.maxRssKiB, kRunBoundKiB);
    }
}

// A real manifest of 10^6 lines: the files lie in 1,000 folders, all current but one, which is
// installed; the run completes, stores the manifest and records the date.
TEST(ManifestBound, AManifestOfAMillionLinesInstalls) {
    SKIP_SCALE_UNDER_SANITIZERS();
    NginxWorld n;
    n.Config();
    constexpr int kFolders = 1000, kPerFolder = 1000;
    const std::string emptyMd5 = Md5Upper("");
    std::string manifest;
    manifest.reserve(static_cast<std::size_t>(kFolders) * kPerFolder * 60);
    char name[64];
    for (int d = 0; d < kFolders; ++d) {
        snprintf(name, sizeof name, "m%03d", d);
        const fs::path folder = n.w.client / name;
        fs::create_directories(folder);
        for (int f = 0; f < kPerFolder; ++f) {
            if (d == kFolders - 1 && f == kPerFolder - 1) break;  // the one to install
            char file[32];
            snprintf(file, sizeof file, "f%07d.dat", d * kPerFolder + f);
            const int fd = ::open((folder / file).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
            manifest += std::string("\\") + name + "\\" + file + ";" + emptyMd5 + ";0\r\n";
        }
    }
    const std::string last = "zuletzt neu";
    manifest += "\\m999\\f0999999.dat;" + Md5Upper(last) + ";" + std::to_string(last.size()) + "\r\n";
    WritePackage(n.w.ServerRoot() / "m999" / "f0999999.dat.zip", "f0999999.dat", last, true, false);
    WriteFile(n.w.ServerRoot() / "Update.inf", manifest);

    // Checking 10^6 files takes minutes on a busy machine.
    ProcessOptions opts = n.w.Options();
    opts.timeout = std::chrono::minutes(20);
    n.nginx.ClearLog();
    const ProcessResult r = RunProcess({(n.w.client / "kestrun-cli").string(), "update", "--no-start"}, opts);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Prüfe 1000000 von 1000000"), npos);
    EXPECT_EQ(ReadFile(n.w.client / "m999" / "f0999999.dat"), last);
    EXPECT_TRUE(ReadFile(n.w.client / "Update.inf") == manifest);
    EXPECT_EQ(PackageRequests(n), std::vector<std::string>{n.w.UrlPath("m999/f0999999.dat.zip")});
    std::cout << "10^6 lines: " << manifest.size() << " bytes; peak resident memory " << r.maxRssKiB / 1024
              << " MiB\n";
    if (kMeasuresMemory) {
        EXPECT_LE(r.maxRssKiB, kRunBoundKiB);
    }
}

// The most a manifest within the caps can be: 2^20 lines of 128 bytes, 128 MiB in all, none of
// them installed yet. The run checks every line and goes on to fetch; the server has no
// packages, so it ends at the first one. Its peak is the bound for any answer within the caps.
TEST(ManifestBound, AManifestFillingBothCapsRunsWithinTheBound) {
    SKIP_SCALE_UNDER_SANITIZERS();
    NginxWorld n;
    n.Config();
    constexpr std::size_t kLines = kMaxManifestLines;
    constexpr std::size_t kLineBytes = static_cast<std::size_t>(kMaxManifestBytes) / kLines;
    const std::string md5 = Md5Upper("x");
    std::string manifest;
    manifest.reserve(static_cast<std::size_t>(kMaxManifestBytes));
    for (std::size_t k = 0; k < kLines; ++k) {
        char head[32];
        snprintf(head, sizeof head, "\\d%04zu\\f%07zu", k / 1024, k);
        std::string line = std::string(head) + ";" + md5 + ";1\r\n";
        line.insert(std::string(head).size(), kLineBytes - line.size(), 'x');
        manifest += line;
    }
    ASSERT_EQ(manifest.size(), static_cast<std::size_t>(kMaxManifestBytes));
    WriteFile(n.w.ServerRoot() / "Update.inf", manifest);
    std::string().swap(manifest);

    ProcessOptions opts = n.w.Options();
    opts.timeout = std::chrono::minutes(20);
    n.nginx.ClearLog();
    const ProcessResult r = RunProcess({(n.w.client / "kestrun-cli").string(), "update", "--no-start"}, opts);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.out.find("Prüfe 1048576 von 1048576"), npos);
    EXPECT_NE(r.out.find("Download und Update 1 von 1048576"), npos);
    EXPECT_NE(r.err.find("404"), npos) << r.err;
    EXPECT_FALSE(PackageRequests(n).empty());
    std::cout << "2^20 lines, 128 MiB: peak resident memory " << r.maxRssKiB / 1024 << " MiB\n";
    if (kMeasuresMemory) {
        EXPECT_LE(r.maxRssKiB, kRunBoundKiB);
    }
}

}  // namespace
}  // namespace kestrun::test
