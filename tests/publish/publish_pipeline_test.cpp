// publish_pipeline_test.cpp -- publications of many files, packed on workers ahead of the uploads:
// packages go up in list order, each as packing one file after the other makes it, the manifest
// last; the temporary folder stays bounded; a failure mid-way is loud and keeps the server's manifest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <optional>
#include <thread>

#include "ftp_fixture.h"
#include "http_fixture.h"
#include "publish_support.h"

namespace kestrun::test {
namespace {

// The packages of a publication lie in the temporary folder (TMPDIR; on Windows TMP); pointing it
// at a folder of the test's own shows what a publication keeps there.
class PackageTmp {
public:
    PackageTmp() {
        if (const char* old = std::getenv(kVariable)) old_ = old;
        setenv(kVariable, dir_.str().c_str(), 1);
    }
    ~PackageTmp() {
        if (old_) setenv(kVariable, old_->c_str(), 1);
        else unsetenv(kVariable);
    }
    const fs::path& path() const { return dir_.path(); }

    // Regular files below the folder and their bytes.
    std::pair<size_t, std::uintmax_t> Held() const {
        std::pair<size_t, std::uintmax_t> held{0, 0};
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir_.path(), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code sec;
            if (!it->is_regular_file(sec)) continue;
            const auto size = it->file_size(sec);
            if (sec) continue;  // removed while we looked
            ++held.first;
            held.second += size;
        }
        return held;
    }

private:
    static constexpr const char* kVariable = kOnWindows ? "TMP" : "TMPDIR";
    TempDir dir_;
    std::optional<std::string> old_;
};

// A master folder of `files` files in four folders, in walk order by turns text (deflated) of
// about `textBytes` and random (stored) of `randomBytes`.
class ManyFiles {
public:
    ManyFiles(size_t files, size_t randomBytes, size_t textBytes) : count(files) {
        fs::create_directories(ftp.home() / "site" / "update");
        master = base / "master";
        std::string text;
        for (size_t i = 0; text.size() < textBytes; ++i) text += "Zeile " + std::to_string(i) + " mit etwas Text\r\n";
        for (size_t i = 0; i < files; ++i) {
            const bool random = (i / 4) % 2 == 1;
            const std::string name = "datei_" + std::to_string(1000 + i) + (random ? ".dat" : ".txt");
            WriteFile(master / ("Modul" + std::to_string(i % 4)) / name,
                      random ? RandomBytes(randomBytes, static_cast<unsigned>(i)) : text.substr(i, textBytes - i % 7));
        }
        http.ServeBytes("/delete", "");
        t.publish.SetTlsSettings(TlsSettings{TestPki::Get().caFile});
        const auto forward = t.tools.OnLogEvent;
        t.tools.OnLogEvent = [this, forward](const std::string& m, std::int32_t no, std::int32_t c) {
            forward(m, no, c);
            if (onLog) onLog(m);
        };
    }

    std::string Publish(bool full) {
        t.log.clear();
        return ErrorOf([&] {
            t.publish.CreateUpdate(master.string(), http.url("/delete"), "/site/update", "127.0.0.1", ftp.portText(),
                                 ftp.user(), ftp.password(), full);
        });
    }

    fs::path Remote(const std::string& rel) const { return ftp.home() / "site" / "update" / rel; }

    // The manifest's paths, in its order, with "/" separators and without the leading one.
    std::vector<std::string> ManifestPaths(const std::string& manifest) const {
        std::vector<std::string> paths;
        size_t start = 0;
        for (size_t end; (end = manifest.find("\r\n", start)) != std::string::npos; start = end + 2) {
            std::string rel = manifest.substr(start + 1, manifest.find(';', start) - start - 1);
            std::replace(rel.begin(), rel.end(), '\\', '/');
            paths.push_back(rel);
        }
        return paths;
    }

    size_t count;
    TempDir base;
    fs::path master;
    TestFtpServer ftp;
    TestHttpServer http{TestHttpServer::Options{}};
    LoggedTools t;
    std::function<void(const std::string&)> onLog;
};

TEST(PackedAhead, PackagesGoUpInListOrderAsASequentialBuildMakesThemWithTheManifestLast) {
    struct Case {
        const char* name;
        bool full;
        size_t files, randomBytes, textBytes;
        bool fillWindow;  // hold the first upload until the packages ahead fill the window
    };
    const std::vector<Case> cases{
        {"full, more than may wait", true, 48, 6 << 20, 256 << 10, true},
        {"incremental against an empty server", false, 80, 3000, 2000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManyFiles m(c.files, c.randomBytes, c.textBytes);
        PackageTmp tmp;
        std::pair<size_t, std::uintmax_t> mostHeld{0, 0};
        auto look = [&] {
            const auto held = tmp.Held();
            mostHeld = {std::max(mostHeld.first, held.first), std::max(mostHeld.second, held.second)};
            return held;
        };
        bool filled = false;
        m.onLog = [&](const std::string& text) {
            if (text.rfind("Upload ", 0) != 0) return;
            look();
            if (!c.fillWindow || filled) return;
            // Packing goes on while the upload waits, until the files beyond the next package
            // reach 64 MiB: then at least 64 MiB - 6 MiB (the random file that does not fit)
            // - 3 MiB (text files in between) of random packages lie there.
            for (int tries = 0; tries < 12000 && !filled; ++tries) {
                filled = look().second >= (55u << 20);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            for (int tries = 0; tries < 20; ++tries) {
                look();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        };
        ASSERT_EQ(m.Publish(c.full), "");
        EXPECT_EQ(filled, c.fillWindow);

        const std::vector<std::string> paths = m.ManifestPaths(ReadFile(m.master / "Update.inf"));
        ASSERT_EQ(paths.size(), m.count);
        const std::string n = std::to_string(m.count);
        std::vector<std::string> stored, texts;
        for (size_t i = 0; i < paths.size(); ++i) {
            stored.push_back("/site/update/" + paths[i] + ".zip");
            std::string rel = "\\" + paths[i];
            std::replace(rel.begin(), rel.end(), '/', '\\');
            const std::string suffix = " von " + n + "  " + rel + "|" + std::to_string(i) + "|" + n;
            texts.push_back("Zip " + std::to_string(i + 1) + suffix);
            texts.push_back("Upload " + std::to_string(i + 1) + suffix);
        }
        stored.push_back("/site/update/Update.inf");
        stored.push_back("/site/update.md5");
        EXPECT_EQ(m.ftp.Stored(), stored);
        // The four folders are looked up once each, not once per file (and the incremental
        // publication looks once for the server's manifest).
        const auto listings = m.ftp.Arguments("MLSD").size() + m.ftp.Arguments("LIST").size();
        EXPECT_LE(listings, 5u);
        std::vector<std::string> logged;
        std::copy_if(m.t.log.begin(), m.t.log.end(), std::back_inserter(logged), [](const std::string& l) {
            return l.rfind("Zip ", 0) == 0 || l.rfind("Upload ", 0) == 0;
        });
        EXPECT_EQ(logged, texts);
        EXPECT_EQ(m.t.log.back(), "Fertig! Effektiv übertragen " + n + " von " + n + "|" + n + "|" + n);
        EXPECT_TRUE(fs::is_empty(tmp.path()));

        // Beside the package going up: at most 32 packed ahead, and beyond the next one at most
        // 64 MiB of their files; each of the two workers may hold two unfinished archives.
        EXPECT_LE(mostHeld.first, 1u + 32u + 4u);
        EXPECT_LE(mostHeld.second, (64u << 20) + 6 * c.randomBytes);

        // Byte for byte what packing the files one after the other gives.
        TempDir sequential;
        for (const auto& rel : paths) {
            const std::string zip =
                m.t.publish.ZipFile((m.master / rel).string(), (sequential / rel).parent_path().string());
            ASSERT_FALSE(zip.empty()) << rel;
            EXPECT_TRUE(ReadFile(zip) == ReadFile(m.Remote(rel + ".zip"))) << rel;
        }
    }
}

// A failure while packages are packed ahead ends the publication at that file, loudly: what was
// packed ahead is removed, and no package, manifest or checksum takes its place.
TEST(PackedAhead, FailureMidwayIsLoudAndKeepsTheServersManifest) {
    struct Case {
        const char* name;
        bool full;
        bool vanish;  // the last file disappears after hashing; otherwise the server refuses a folder
        std::string error;
    };
    const std::vector<Case> cases{
        {"full, a file vanishes", true, true, "datei_1079.dat"},
        {"incremental, a file vanishes", false, true, "datei_1079.dat"},
        {"full, a folder is refused", true, false, "Modul3"},
        {"incremental, a folder is refused", false, false, "Modul3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManyFiles m(80, 3000, 2000);
        ASSERT_EQ(m.Publish(true), "");
        const std::string manifest = ReadFile(m.Remote("Update.inf"));
        const std::string md5 = ReadFile(m.ftp.home() / "site" / "update.md5");
        // The files of the last two folders change, so an incremental publication uploads them.
        for (const auto& e : fs::recursive_directory_iterator(m.master)) {
            const std::string folder = e.path().parent_path().filename().string();
            if (e.is_regular_file() && (folder == "Modul2" || folder == "Modul3"))
                WriteFile(e.path(), "neu " + e.path().string());
        }
        const fs::path last = m.master / "Modul3" / "datei_1079.dat";
        if (c.vanish) {
            // When the first package is taken, at most 32 are packed ahead: the last file is not.
            m.onLog = [&](const std::string& text) {
                if (text.rfind("Zip ", 0) == 0) fs::remove(last);
            };
        } else {
            fs::remove_all(m.Remote("Modul3"));
            WriteFile(m.Remote("Modul3"), "a file where the folder belongs");
        }
        PackageTmp tmp;
        m.ftp.ClearCommands();

        const std::string error = m.Publish(c.full);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(ReadFile(m.Remote("Update.inf")), manifest);
        EXPECT_EQ(ReadFile(m.ftp.home() / "site" / "update.md5"), md5);
        // Packages went up before the failure, but none of them took its place.
        EXPECT_FALSE(m.ftp.Arguments("STOR").empty());
        EXPECT_EQ(m.ftp.Stored(), std::vector<std::string>{});
        for (const auto& l : m.t.log) EXPECT_NE(l.rfind("Fertig!", 0), 0u) << l;
        EXPECT_TRUE(fs::is_empty(tmp.path()));
    }
}

}  // namespace
}  // namespace kestrun::test
