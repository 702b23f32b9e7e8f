// update_run_test.cpp -- kestrun-cli update as a real process against the tests' HTTPS primary and
// HTTP secondary servers: install, nothing to do, fall-back, failures, special files, a kill.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/console_handover.h"
#include "platform/os.h"
#include "tools/dm_tools.h"
#include "update/dm_update.h"
#include "update_world.h"

namespace kestrun::test {
namespace {

constexpr auto npos = std::string::npos;

// A shell script that writes "gestartet" into started.txt in its own folder, found through $0, so
// a test can see that the client program was started.
const std::string kClientScript = "#!/bin/sh\necho gestartet > \"$(dirname \"$0\")/started.txt\"\n";
// The client program's own settings: comments, other sections and CR LF must survive the run.
const std::string kClientIni = "; Einstellungen von client.sh\r\n[Tovenhall]\r\nSprache=de\r\n\r\n[Fenster]\r\nx=10\r\n";

std::vector<ShippedFile> Release1() {
    // Four files: a text file, a 70000-byte binary, a path with a space, an umlaut and a '#', and
    // an executable script. Their order here is the order of the progress lines the tests expect.
    return {
        {"readme.txt", "Hallo Welt\r\n" + std::string(5000, 'x'), true, false},
        {"bin/tool.dat", Filler(70000, 1), false, false},
        {"sub dir/Übersicht #1.txt", "Umlaute und Leerzeichen\n", true, false},
        {"client.sh", kClientScript, true, true},
    };
}

// The client's configuration file after a run: the original with one "LastUpdateTest" line more.
bool IsIniWithDate(const std::string& ini, const std::string& original) {
    // Tries CR LF first, then LF. Removing the first "LastUpdateTest=<today>" line must give back
    // the original exactly, so a changed comment, section or line ending fails. Example:
    // kClientIni with that line added after "Sprache=de\r\n" passes.
    for (const char* eol : {"\r\n", "\n"}) {
        std::string line = "LastUpdateTest=" + platform::ShortDateToday() + eol;
        auto at = ini.find(line);
        if (at == npos) continue;
        std::string rest = ini;
        rest.erase(at, line.size());
        if (rest == original) return true;
    }
    return false;
}

void ExpectInstalled(const UpdateWorld& w, const std::vector<ShippedFile>& files) {
    // The snapshot maps each relative path, written with forward slashes, to its content.
    Tree tree = Snapshot(w.client);
    // Compared by digest: a binary mismatch would flood the log.
    for (const auto& f : files) EXPECT_EQ(Md5Upper(tree[f.rel]), Md5Upper(f.content)) << f.rel;
}

// Packages are fetched on several connections at once: what the server saw is compared as a set,
// the order of installation through the progress texts and the files.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    // Takes its argument by value, so the caller's vector stays unsorted.
    std::sort(v.begin(), v.end());
    return v;
}

void AgeFiles(const fs::path& folder) {
    // Sets every file's modification time two hours back. A rewrite in the following run then
    // gives a later time that Times can tell apart, even on a file system with coarse timestamps.
    auto past = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) fs::last_write_time(e.path(), past);
}

std::map<std::string, fs::file_time_type> Times(const fs::path& folder) {
    std::map<std::string, fs::file_time_type> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file() && e.path().filename() != kCheckRecordName)
            out[Utf8Generic(fs::relative(e.path(), folder))] = e.last_write_time();
    return out;
}

TEST(UpdateRun, FreshInstallThenNothingToDoThenOneChangedFile) {
    UpdateWorld w;
    auto release = Release1();
    w.Publish(release);
    WriteFile(w.client / "client.ini", kClientIni);

    // The client folder holds only the client's settings, so all four files are fetched.
    auto r = w.Run({"update", "--no-start"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Progress paths use backslashes with a leading one and two spaces after the count. File 3's
    // space, umlaut and '#' come through unchanged.
    EXPECT_NE(r.out.find("Prüfe 1 von 4  \\readme.txt\n"), npos) << r.out;
    EXPECT_NE(r.out.find("Prüfe 3 von 4  \\sub dir\\Übersicht #1.txt\n"), npos) << r.out;
    EXPECT_NE(r.out.find("Download und Update 2 von 4  \\bin\\tool.dat\n"), npos) << r.out;
    // The fourth check precedes the first download: checks and downloads are two phases.
    EXPECT_LT(r.out.find("Prüfe 4 von 4"), r.out.find("Download und Update 1 von 4")) << "all checks come first";
    EXPECT_EQ(r.err, "Das Update ist beendet.\n");

    Tree tree = Snapshot(w.client);
    ExpectInstalled(w, release);
    EXPECT_EQ(tree["Update.inf"], w.manifest) << "the manifest is stored byte for byte";
    EXPECT_TRUE(IsIniWithDate(tree["client.ini"], kClientIni)) << tree["client.ini"];
    // Beyond the shipped files the folder holds four entries, Update.inf and client.ini among
    // them. Anything more, such as a temporary file, fails the check and lists the names.
    EXPECT_EQ(tree.size(), release.size() + 4) << "nothing else is left in the folder: " << [&] {
        std::string names;
        for (const auto& [name, content] : tree) names += " " + name;
        return names;
    }();
    if (!kOnWindows) {  // Windows has no mode bits
        // The script was shipped with the executable flag, and the installed copy keeps the
        // owner's execute bit.
        EXPECT_NE(fs::status(w.client / "client.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
    }
    EXPECT_FALSE(fs::exists(w.client / "started.txt")) << "--no-start";

    // Everything current: no package is fetched and nothing is rewritten, not even the date.
    AgeFiles(w.client);
    // The times taken after AgeFiles are the baseline. An unchanged map after the run shows that
    // no file, client.ini included, was rewritten.
    auto before = Times(w.client);
    w.ClearRequests();
    r = w.Run({"update", "--no-start"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find("Download und Update"), npos) << r.out;
    EXPECT_EQ(r.err, "Das Update ist beendet.\n");
    EXPECT_TRUE(w.PackageRequests().empty());
    EXPECT_EQ(Times(w.client), before);
    EXPECT_EQ(Snapshot(w.client), tree);

    // One file changed on the server: only its package is fetched.
    release[1].content = Filler(70001, 2);
    w.Publish(release);
    w.ClearRequests();
    r = w.Run({"update", "--no-start"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Download und Update 1 von 1  \\bin\\tool.dat\n"), npos) << r.out;
    EXPECT_EQ(w.PackageRequests(), std::vector<std::string>{w.UrlPath("bin/tool.dat.zip")});
    ExpectInstalled(w, release);
    EXPECT_EQ(ReadFile(w.client / "Update.inf"), w.manifest);
}

// The local files are hashed on several workers: the texts, the selection and the order of the
// downloads must still be those of one pass through the manifest.
TEST(UpdateRun, ChecksOfManyFilesKeepManifestOrder) {
    // 300 files spread over seven folders m0 to m6, with sizes 100 + (k*977) % 40000. For k = 1
    // that is m1/f1.dat with 1077 bytes.
    UpdateWorld w;
    std::vector<ShippedFile> release;
    for (int k = 0; k < 300; ++k)
        release.push_back({"m" + std::to_string(k % 7) + "/f" + std::to_string(k) + ".dat",
                           Filler(static_cast<std::size_t>(100 + (k * 977) % 40000), static_cast<unsigned>(k)), k % 2 == 0,
                           false});
    w.Publish(release);
    // Local state: every 5th file missing, every 7th changed at the same size, the rest current.
    std::vector<std::string> expected;
    // Files where k is a multiple of 5 are missing; of the rest, multiples of 7 get one flipped
    // bit. k = 0 and 35 count as missing because the continue comes first, and k = 7 counts as
    // changed. That gives 60 missing and 34 changed: 94 expected downloads in manifest order.
    for (int k = 0; k < 300; ++k) {
        const auto& f = release[static_cast<std::size_t>(k)];
        if (k % 5 == 0) {
            expected.push_back(f.rel);
            continue;
        }
        std::string content = f.content;
        if (k % 7 == 0) {
            // The same size with other content, so only hashing the local file reveals the change.
            content[content.size() / 2] ^= 1;
            expected.push_back(f.rel);
        }
        fs::create_directories((w.client / U8(f.rel)).parent_path());
        WriteFile(w.client / U8(f.rel), content);
    }
    auto r = w.Run({"update", "--no-start"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    int checks = 0;
    std::vector<std::string> downloads;
    const std::string dl = "Download und Update ";
    // The n-th Prüfe line must name the n-th manifest entry, however the hashing workers finish,
    // and must come before any download line.
    while (std::getline(lines, line)) {
        if (line.rfind("Prüfe ", 0) == 0) {
            ++checks;
            std::string rel = release[static_cast<std::size_t>(checks - 1)].rel;
            std::replace(rel.begin(), rel.end(), '/', '\\');
            EXPECT_EQ(line, "Prüfe " + std::to_string(checks) + " von 300  \\" + rel);
            EXPECT_TRUE(downloads.empty()) << "every check comes before the first download";
        } else if (line.rfind(dl, 0) == 0) {
            // The path follows the two spaces and the backslash after the count. It is turned back
            // into the manifest's forward slashes to compare with expected.
            std::string rel = line.substr(line.find("  \\") + 3);
            std::replace(rel.begin(), rel.end(), '\\', '/');
            downloads.push_back(rel);
        }
    }
    EXPECT_EQ(checks, 300);
    EXPECT_EQ(downloads, expected);
    std::vector<std::string> requested;
    for (const auto& rel : expected) requested.push_back(w.UrlPath(rel + ".zip"));
    EXPECT_EQ(Sorted(w.PackageRequests()), Sorted(requested));
    ExpectInstalled(w, release);
}

// Packages download ahead of the installation: when one fails its check, those fetched beyond it
// are removed with the folders made for them, and nothing after the failure is installed.
TEST(UpdateRun, FailureDropsWhatRanAhead) {
    // 30 files, each in its own folder n0 to n29, so a package fetched ahead of the installation
    // brings a folder with it.
    UpdateWorld w;
    std::vector<ShippedFile> release;
    for (int k = 0; k < 30; ++k)
        release.push_back({"n" + std::to_string(k) + "/f.dat", Filler(2000 + static_cast<std::size_t>(k), static_cast<unsigned>(k)),
                           true, false});
    w.Publish(release);
    // n10's package holds bytes other than those the manifest lists, so the eleventh installation
    // fails its check.
    WritePackage(w.ServerRoot() / "n10" / "f.dat.zip", "f.dat", "untergeschoben", true, false);

    auto r = w.Run({"update", "--no-start"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("f.dat"), npos) << r.err;
    // The eleventh announcement appears and the twelfth does not: installation stops at the
    // failing file.
    EXPECT_NE(r.out.find("Download und Update 11 von 30  \\n10\\f.dat\n"), npos) << r.out;
    EXPECT_EQ(r.out.find("Download und Update 12 von 30"), npos) << r.out;
    Tree t = Snapshot(w.client);
    // The ten files before the failure are installed, and no temporary ".kestrun-" file remains
    // anywhere in the folder.
    for (int k = 0; k < 10; ++k) EXPECT_EQ(t["n" + std::to_string(k) + "/f.dat"], release[static_cast<std::size_t>(k)].content);
    for (const auto& [rel, content] : t) EXPECT_EQ(rel.find(".kestrun-"), npos) << rel;
    // n10 itself is not checked here. From n11 on, no folder may remain.
    for (int k = 11; k < 30; ++k) EXPECT_FALSE(fs::exists(w.client / ("n" + std::to_string(k)))) << k;
    // No manifest is stored when the run fails.
    EXPECT_FALSE(t.count("Update.inf"));
}

// A release of three files; the client holds old copies of the first two.
struct FailureWorld {
    FailureWorld() {
        w.Publish(files);
        WriteFile(w.client / "a.txt", "alt a");
        WriteFile(w.client / "b.bin", "alt b");
        WriteFile(w.client / "client.ini", kClientIni);
        // Taken after the old copies and client.ini are written: this is the state that a refused
        // case must leave unchanged.
        before = Snapshot(w.client);
    }
    UpdateWorld w;
    std::vector<ShippedFile> files{
        {"a.txt", "neu a\r\n", true, false},
        {"b.bin", Filler(30000, 3), false, false},
        {"c.txt", "neu c\r\n", true, false},
    };
    Tree before;
};

// arrange changes the world before the run, and check receives the world and the process result,
// so each row tests what fits it.
struct FailureCase {
    const char* name;
    std::function<void(FailureWorld&)> arrange;
    int exitCode;
    std::function<void(FailureWorld&, const ProcessResult&)> check;
};

TEST(UpdateRun, ServerAndLocalFailures) {
    const std::vector<FailureCase> cases = {
        {"primary down: the whole run uses the secondary, without a message",
         [](FailureWorld& f) { f.w.primary->Stop(); }, 0,
         [](FailureWorld& f, const ProcessResult& r) {
             // The S2: prefix marks progress from the secondary. No line starts without it, so no
             // file came from the primary.
             EXPECT_NE(r.out.find("S2: Download und Update 1 von 3  \\a.txt\n"), npos) << r.out;
             EXPECT_NE(r.out.find("S2: Download und Update 3 von 3  \\c.txt\n"), npos) << r.out;
             EXPECT_EQ(r.out.find("\nDownload und Update"), npos) << r.out;
             EXPECT_EQ(r.err, "Das Update ist beendet.\n");
             // The run's last request to the secondary is for Update.inf, after the packages.
             EXPECT_EQ(f.w.secondary->Requests().back(), f.w.UrlPath("Update.inf"));
             ExpectInstalled(f.w, f.files);
         }},
        {"primary manifest empty: the secondary takes over",
         [](FailureWorld& f) { f.w.primary->SetFault(f.w.UrlPath("Update.inf"), "empty"); }, 0,
         [](FailureWorld& f, const ProcessResult& r) {
             EXPECT_NE(r.out.find("S2: Download und Update 2 von 3  \\b.bin\n"), npos) << r.out;
             // With an empty manifest, the primary sees only that one request, and every package
             // comes from the secondary.
             EXPECT_EQ(f.w.primary->Requests(), std::vector<std::string>{f.w.UrlPath("Update.inf")});
             ExpectInstalled(f.w, f.files);
         }},
        {"both servers fail: one message with both errors, nothing touched",
         [](FailureWorld& f) {
             f.w.primary->SetFault(f.w.UrlPath("Update.inf"), "404");
             f.w.secondary->SetFault(f.w.UrlPath("Update.inf"), "500");
         },
         1,
         [](FailureWorld& f, const ProcessResult& r) {
             auto p404 = r.err.find("404"), p500 = r.err.find("500");
             ASSERT_NE(p404, npos) << r.err;
             ASSERT_NE(p500, npos) << r.err;
             // A CR LF lies between the 404 and the 500, so each server's error is on its own
             // line.
             EXPECT_NE(r.err.substr(p404, p500 - p404).find("\r\n"), npos) << "separate lines: " << r.err;
             const std::string primary = "Primärserver: HTTP/1.1 404 Not Found";
             // Searching again from just past the first hit finds nothing, so the primary's line
             // appears exactly once.
             EXPECT_EQ(r.err.find(primary, r.err.find(primary) + 1), npos) << "exactly one message: " << r.err;
             EXPECT_EQ(r.err.find("Das Update ist beendet."), npos);
             EXPECT_EQ(r.out.find("Prüfe"), npos);
             EXPECT_EQ(Snapshot(f.w.client), f.before);
         }},
        {"primary manifest empty, secondary fails: the one message begins with an empty line",
         [](FailureWorld& f) {
             f.w.primary->SetFault(f.w.UrlPath("Update.inf"), "empty");
             f.w.secondary->SetFault(f.w.UrlPath("Update.inf"), "500");
         },
         1,
         [](FailureWorld& f, const ProcessResult& r) {
             // rfind with position 0 tests for a prefix: stderr must start with CR LF, the empty
             // first line of the message.
             EXPECT_EQ(r.err.rfind("\r\n", 0), 0u) << r.err;
             EXPECT_NE(r.err.find("500"), npos) << r.err;
             EXPECT_EQ(Snapshot(f.w.client), f.before);
         }},
        {"primary down, secondary manifest empty: nothing to do, and that is a success",
         [](FailureWorld& f) {
             f.w.primary->Stop();
             // The primary is down and the secondary's manifest is empty. There is no file to
             // check, no manifest stored and no date written, yet the exit code is 0.
             f.w.secondary->SetFault(f.w.UrlPath("Update.inf"), "empty");
         },
         0,
         [](FailureWorld& f, const ProcessResult& r) {
             EXPECT_EQ(r.out.find("Prüfe"), npos) << r.out;
             EXPECT_EQ(r.err, "Das Update ist beendet.\n");
             EXPECT_TRUE(f.w.PackageRequests().empty());
             EXPECT_EQ(Snapshot(f.w.client), f.before) << "no manifest stored, no date recorded";
         }},
        // A server fault on the second of three packages is a row of the fault table.
        {"a package whose content differs from the manifest: the old file stays",
         [](FailureWorld& f) {
             // The second package holds content other than what the manifest lists. a.txt is
             // already installed, b.bin keeps its old content and c.txt is never installed.
             WritePackage(f.w.ServerRoot() / "b.bin.zip", "b.bin", "untergeschoben", true, false);
         },
         1,
         [](FailureWorld& f, const ProcessResult& r) {
             EXPECT_NE(r.err.find("b.bin"), npos) << "the message names the file: " << r.err;
             Tree t = Snapshot(f.w.client);
             EXPECT_EQ(t["a.txt"], "neu a\r\n");
             EXPECT_TRUE(t["b.bin"] == "alt b");
             EXPECT_FALSE(t.count("c.txt"));
             EXPECT_FALSE(t.count("Update.inf"));
         }},
        {"a manifest line leaving the local root: refused before anything is written",
         [](FailureWorld& f) {
             // The second line climbs above the client folder with \..\. A package for evil.txt is
             // served under NOLK/demo, so a request for it could succeed, and the test expects
             // none.
             f.w.ServeManifest({"\\a.txt;" + Md5Upper("neu a\r\n") + ";7", "\\..\\evil.txt;" + Md5Upper("evil") + ";4"});
             WritePackage(f.w.www / "NOLK" / "demo" / "evil.txt.zip", "evil.txt", "evil", true, false);
         },
         1,
         [](FailureWorld& f, const ProcessResult& r) {
             EXPECT_NE(r.err.find("evil.txt"), npos) << "the message names the line: " << r.err;
             EXPECT_TRUE(f.w.PackageRequests().empty());
             EXPECT_EQ(Snapshot(f.w.client), f.before);
             // The whole manifest is refused before any download: no package is requested, the
             // client folder is unchanged and no evil.txt appears in the world's folder.
             EXPECT_FALSE(fs::exists(f.w.dir / "evil.txt"));
         }},
        {"manifests without end on both servers: stopped at the cap, nothing touched",
         [](FailureWorld& f) {
             // Two forms of an endless body. Both must stop at the cap of 134217728 bytes, which
             // is 128 × 1024 × 1024, and each server's URL appears in its own message.
             f.w.primary->SetFault(f.w.UrlPath("Update.inf"), "endless");
             f.w.secondary->SetFault(f.w.UrlPath("Update.inf"), "endlesslength");
         },
         1,
         [](FailureWorld& f, const ProcessResult& r) {
             for (auto* server : {f.w.primary.get(), f.w.secondary.get()}) {
                 const std::string line = "Die Antwort von " + server->url(f.w.UrlPath("Update.inf")) +
                                          " ist größer als die Grenze von 134217728 Bytes (128 MiB)";
                 EXPECT_NE(r.err.find(line), npos) << r.err;
             }
             EXPECT_EQ(Snapshot(f.w.client), f.before);
         }},
        {"a package whose entry grows past the size it declares: stopped, the old file stays",
         [](FailureWorld& f) {
             // 32 MiB of zeros deflate to a few KiB; the archive claims the listed 30000 bytes.
             WritePackage(f.w.ServerRoot() / "b.bin.zip", "b.bin", std::string(32 << 20, '\0'), true, false);
             // The archive's stated size for b.bin becomes the listed 30000, while its data
             // inflates to 33554432 bytes. Extraction must stop and leave no temporary file.
             WriteFile(f.w.ServerRoot() / "b.bin.zip", WithDeclaredSize(ReadFile(f.w.ServerRoot() / "b.bin.zip"), 30000));
         },
         1,
         [](FailureWorld& f, const ProcessResult& r) {
             EXPECT_NE(r.err.find("Der Eintrag \"b.bin\" ist zu groß"), npos) << r.err;
             Tree t = Snapshot(f.w.client);
             EXPECT_TRUE(t["b.bin"] == "alt b");
             EXPECT_FALSE(t.count("c.txt"));
             for (const auto& [name, content] : t) EXPECT_EQ(name.find(".kestrun-"), npos) << "left behind: " << name;
         }},
        {"the client's configuration file cannot be written: an error, not a success",
         [](FailureWorld& f) {
             fs::remove(f.w.client / "client.ini");
             // A folder with the same name makes writing client.ini fail after every package is
             // installed, so the run names that file and exits with 1.
             fs::create_directory(f.w.client / "client.ini");
         },
         1,
         [](FailureWorld& f, const ProcessResult& r) {
             EXPECT_NE(r.err.find("client.ini"), npos) << r.err;
             EXPECT_EQ(r.err.find("Das Update ist beendet."), npos);
             ExpectInstalled(f.w, f.files);
             // Stored only after the date: the next run finds it differing and records the date.
             EXPECT_FALSE(fs::exists(f.w.client / "Update.inf"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh FailureWorld for each row, so faults and stopped servers never carry over.
        FailureWorld f;
        c.arrange(f);
        auto r = f.w.Run({"update", "--no-start"});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        c.check(f, r);
    }
}

// Names from the manifest are file names, nothing more: ":" separates nothing, "*" matches
// nothing, "?" is no query, and the client's settings are recognised by the file they resolve to.
TEST(UpdateRun, NamesFromTheManifestAreTakenLiterally) {
    KESTRUN_LINUX_ONLY("each row is a name Windows cannot hold (\":\" \"?\" \"*\") or a symbolic link");
    // Builds a manifest line from the relative name, the uppercase MD5 of the content and its
    // size, joined by semicolons.
    auto line = [](const std::string& rel, const std::string& content) {
        return rel + ";" + Md5Upper(content) + ";" + std::to_string(content.size());
    };
    struct Case {
        const char* name;
        std::function<void(UpdateWorld&)> arrange;
        int exitCode;
        std::function<void(UpdateWorld&, const ProcessResult&)> check;
    };
    const std::vector<Case> cases = {
        {"the text after a colon is no entry name: a package holding only that fails",
         [&](UpdateWorld& w) {
             // The archive holds only "c.txt", the part after the colon. The updater must look for
             // the entry "ab:c.txt", fail, and leave sub/c.txt with its "keep c".
             w.ServeManifest({line("\\sub\\ab:c.txt", "colon")});
             WriteArchive(w.ServerRoot() / "sub" / "ab:c.txt.zip", {{"c.txt", "colon"}});
         },
         1,
         [](UpdateWorld& w, const ProcessResult& r) {
             EXPECT_NE(r.err.find("ab:c.txt"), npos) << r.err;
             EXPECT_EQ(ReadFile(w.client / "sub" / "c.txt"), "keep c");
             EXPECT_FALSE(fs::exists(w.client / "sub" / "ab:c.txt"));
         }},
        {"a name with a colon installs under that name",
         [&](UpdateWorld& w) {
             w.ServeManifest({line("\\sub\\ab:c.txt", "colon")});
             WriteArchive(w.ServerRoot() / "sub" / "ab:c.txt.zip", {{"ab:c.txt", "colon"}});
         },
         0,
         [](UpdateWorld& w, const ProcessResult&) {
             EXPECT_EQ(ReadFile(w.client / "sub" / "ab:c.txt"), "colon");
             EXPECT_EQ(ReadFile(w.client / "sub" / "c.txt"), "keep c");
         }},
        {"a colon before the settings file's name does not reach the settings",
         [&](UpdateWorld& w) {
             // Listed as xy:client.ini but packed as client.ini. Neither the settings file nor a
             // file named xy:client.ini may be written.
             w.ServeManifest({line("\\xy:client.ini", "stolen")});
             WriteArchive(w.ServerRoot() / "xy:client.ini.zip", {{"client.ini", "stolen"}});
         },
         1,
         [](UpdateWorld& w, const ProcessResult&) {
             EXPECT_EQ(ReadFile(w.client / "client.ini"), kClientIni);
             EXPECT_FALSE(fs::exists(w.client / "xy:client.ini"));
         }},
        {"another spelling of the settings file's path is still the settings file",
         [&](UpdateWorld& w) {
             // link points at the client folder itself, so \link\client.ini resolves to
             // client.ini. The updater must treat it as the settings file, fetch nothing and only
             // add the date line.
             fs::create_directory_symlink(".", w.client / "link");
             w.ServeManifest({line("\\link\\client.ini", "stolen")});
             WriteArchive(w.ServerRoot() / "link" / "client.ini.zip", {{"client.ini", "stolen"}});
         },
         0,
         [](UpdateWorld& w, const ProcessResult& r) {
             EXPECT_TRUE(IsIniWithDate(ReadFile(w.client / "client.ini"), kClientIni)) << ReadFile(w.client / "client.ini");
             EXPECT_EQ(r.out.find("Download und Update"), npos) << r.out;
             EXPECT_TRUE(w.PackageRequests().empty());
         }},
        {"a question mark is part of the name the server is asked for",
         [&](UpdateWorld& w) {
             // '?' and '#' must reach the server percent-encoded as %3F and %23, so they are part
             // of the path and not a query or fragment.
             w.ServeManifest({line("\\what?.txt", "question"), line("\\hash#1.txt", "hash")});
             WriteArchive(w.ServerRoot() / "what?.txt.zip", {{"what?.txt", "question"}});
             WriteArchive(w.ServerRoot() / "hash#1.txt.zip", {{"hash#1.txt", "hash"}});
         },
         0,
         [](UpdateWorld& w, const ProcessResult&) {
             EXPECT_EQ(ReadFile(w.client / "what?.txt"), "question");
             EXPECT_EQ(ReadFile(w.client / "hash#1.txt"), "hash");
             EXPECT_EQ(Sorted(w.PackageRequests()), Sorted({w.UrlPath("what%3F.txt.zip"), w.UrlPath("hash%231.txt.zip")}));
         }},
        {"a star is no wildcard: current files are left alone",
         [&](UpdateWorld& w) {
             // Both files exist locally with matching content, so with the names taken literally
             // nothing is fetched.
             w.ServeManifest({line("\\a*", "abc"), line("\\a!", std::string(100, '!'))});
             WriteFile(w.client / "a*", "abc");
             WriteFile(w.client / "a!", std::string(100, '!'));
         },
         0,
         [](UpdateWorld& w, const ProcessResult& r) {
             EXPECT_EQ(r.out.find("Download und Update"), npos) << r.out;
             EXPECT_TRUE(w.PackageRequests().empty());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateWorld w;
        // Every row starts with the client's settings and sub/c.txt, the files the rows check stay
        // untouched.
        WriteFile(w.client / "client.ini", kClientIni);
        WriteFile(w.client / "sub" / "c.txt", "keep c");
        c.arrange(w);
        auto r = w.Run({"update", "--no-start"});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        c.check(w, r);
    }
}

// A run that was killed or cancelled while it fetched the final "Update.inf" left every file
// current but the manifest and the date unstored, and a temporary file behind.
TEST(UpdateRun, StoresTheManifestAnInterruptedRunLeftUnstored) {
    // Runs once without a local manifest and once with an older one that names another file.
    for (const char* local : {"", "\\old.txt;0123456789ABCDEF0123456789ABCDEF;3\r\n"}) {
        SCOPED_TRACE(*local ? "an older local manifest" : "no local manifest");
        UpdateWorld w;
        const auto release = Release1();
        w.Publish(release);
        for (const auto& f : release) {
            // Every file is written current, with executables given mode 0755, so the run has
            // nothing to fetch.
            WriteFile(w.client / U8(f.rel), f.content);
            if (f.executable) fs::permissions(w.client / U8(f.rel), fs::perms(0755));
        }
        WriteFile(w.client / "client.ini", kClientIni);
        // A leftover temporary file from the interrupted transfer, which the run must remove.
        WriteFile(w.client / ".kestrun-1234.download", "half a manifest");
        if (*local) WriteFile(w.client / "Update.inf", local);
        // update.md5, one level above the served root, holds the uppercase MD5 of the current
        // manifest followed by CR LF. UpdateURL points the client at the secondary's copy of it.
        WriteFile(w.ServerRoot().parent_path() / "update.md5", Md5Upper(w.manifest) + "\r\n");
        w.WriteConfig({"UpdateURL=" + w.secondary->url("/NOLK/demo/update.md5")});

        auto r = w.Run({"update", "--no-start"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("Download und Update"), npos) << r.out;
        EXPECT_TRUE(w.PackageRequests().empty());
        EXPECT_EQ(ReadFile(w.client / "Update.inf"), w.manifest);
        EXPECT_TRUE(IsIniWithDate(ReadFile(w.client / "client.ini"), kClientIni));
        EXPECT_FALSE(fs::exists(w.client / ".kestrun-1234.download"));

        // With the manifest now stored, check reports no update.
        r = w.Run({"check"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "no update\n");
    }
}

TEST(UpdateRun, ClientSettingsKeptAndRunningExecutableMovedAside) {
    UpdateWorld w;
    const std::string cli = ReadFile(KESTRUN_CLI_PATH);
    const std::vector<ShippedFile> release{
        {"a.txt", "a\r\n", true, false},
        {"client.ini", "[Tovenhall]\r\nSprache=en\r\n", true, false},
        {"kestrun-cli", cli + "\n# zweite Fassung\n", true, true},
        {"b.txt", "b\r\n", false, false},
    };
    w.Publish(release);
    WriteFile(w.client / "client.ini", kClientIni);

    auto r = w.Run({"update", "--no-start"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Download und Update 1 von 4  \\a.txt\n"), npos) << r.out;
    // The second entry, client.ini, is neither announced nor requested. The local settings stay,
    // with only the date added.
    EXPECT_EQ(r.out.find("Download und Update 2 von 4"), npos) << "the client's settings are not announced";
    EXPECT_NE(r.out.find("Download und Update 3 von 4  \\kestrun-cli\n"), npos) << r.out;
    EXPECT_NE(r.out.find("Download und Update 4 von 4  \\b.txt\n"), npos) << r.out;
    for (const auto& p : w.PackageRequests()) EXPECT_EQ(p.find("client.ini"), npos) << p;
    EXPECT_TRUE(IsIniWithDate(ReadFile(w.client / "client.ini"), kClientIni));

    // The old bytes of the running program are now in kestrun-cli.old, and the release's content
    // is under the original name.
    EXPECT_TRUE(ReadFile(w.client / "kestrun-cli.old") == cli) << "the running program was moved aside";
    EXPECT_TRUE(ReadFile(w.client / "kestrun-cli") == release[2].content);

    // The replaced program runs and finds everything current.
    r = w.Run({"update", "--no-start"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find("Download und Update"), npos) << r.out;
}

TEST(UpdateRun, StartsTheClientProgramAfterSuccess) {
    // Under wine the shell's start from a console program brings up the desktop process without
    // a display, and that process keeps CTest's output pipes open; the window's test
    // (win.window.update) starts the client program through the same call.
    if (kOnWindows) GTEST_SKIP() << "under wine the client start is tested through kestrun.exe (win.window.update)";
    UpdateWorld w;
    std::vector<ShippedFile> release = Release1();
    w.Publish(release);
    auto r = w.Run({"update"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The client runs detached; give it a moment to leave its mark (made empty, then written).
    std::error_code ec;
    // Polls up to 200 times at 50 ms each, 10 seconds in all, until the file holds at least the 10
    // bytes of "gestartet\n".
    for (int k = 0; k < 200; ++k) {
        const auto size = fs::file_size(w.client / "started.txt", ec);
        if (!ec && size >= 10) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(w.client / "started.txt"));
    EXPECT_EQ(ReadFile(w.client / "started.txt"), "gestartet\n");
}

// A run whose second package arrives slowly, with the client holding old copies of all three.
struct SlowWorld {
    SlowWorld() {
        w.Publish(release);
        for (std::size_t k = 0; k < release.size(); ++k) WriteFile(w.client / U8(release[k].rel), old[k]);
        // b.bin.zip, the second package, is served slowly by the primary, so a test can act while
        // it is in transfer.
        w.primary->SetFault(w.UrlPath("b.bin.zip"), "slow");
    }
    bool Requested(const std::string& rel) const {
        // Whether the primary has seen a request for the URL path of rel.
        auto q = w.primary->Requests();
        return std::find(q.begin(), q.end(), w.UrlPath(rel)) != q.end();
    }
    // Each target holds its old or its new content, never a part of either.
    void ExpectWholeFiles() const {
        Tree t = Snapshot(w.client);
        for (std::size_t k = 0; k < release.size(); ++k) {
            const std::string& got = t[release[k].rel];
            EXPECT_TRUE(got == old[k] || got == release[k].content) << release[k].rel << ": " << got.size() << " bytes";
        }
    }
    UpdateWorld w;
    const std::vector<ShippedFile> release{
        {"a.bin", Filler(150000, 4), false, false},
        {"b.bin", Filler(400000, 5), false, false},
        {"c.bin", Filler(150000, 6), true, false},
    };
    // The old contents of the three files, by index. The whole-file check accepts either these or
    // the new ones.
    const std::vector<std::string> old{"alt a", "alt b", "alt c"};
};

TEST(UpdateRun, KilledMidRunLeavesNoPartialFileAndTheNextRunCompletes) {
    SlowWorld s;
    {
        // The process runs in the background so the test can kill it mid-transfer. The loop waits
        // up to 400 times 25 ms, 10 seconds, for the slow request and stops early if the process
        // ends.
        BackgroundProcess p({(s.w.client / "kestrun-cli").string(), "update", "--no-start"}, s.w.Options());
        for (int k = 0; k < 400 && !s.Requested("b.bin.zip") && p.Running(); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_TRUE(s.Requested("b.bin.zip"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // part of the body has arrived
        p.Kill(9);  // SIGKILL; TerminateProcess on Windows
        p.Wait();
    }
    s.ExpectWholeFiles();
    // a.bin comes before the slow package and is already installed, and no manifest is stored for
    // the unfinished run.
    EXPECT_TRUE(ReadFile(s.w.client / "a.bin") == s.release[0].content);
    EXPECT_FALSE(fs::exists(s.w.client / "Update.inf"));

    auto leftovers = [&] {
        int n = 0;
        for (const auto& e : fs::recursive_directory_iterator(s.w.client))
            n += e.path().filename().string().rfind(".kestrun-", 0) == 0 && e.path().filename() != kCheckRecordName;
        return n;
    };
    EXPECT_GT(leftovers(), 0) << "the killed transfer's temporary file";

    // With the fault cleared, the next run installs all three files and stores the manifest.
    s.w.primary->ClearFaults();
    auto r = s.w.Run({"update", "--no-start"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectInstalled(s.w, s.release);
    EXPECT_EQ(ReadFile(s.w.client / "Update.inf"), s.w.manifest);
    EXPECT_EQ(leftovers(), 0) << "the next run tidies what the killed one left";
}

// The window closing during a run: the loop ends, the module cancels and joins its worker.
TEST(UpdateRun, CancelledRunStopsAtTheTransferAndPostsNothing) {
    SlowWorld s;
    std::ostringstream messages;
    platform::ConsoleHandover ui(messages);
    TdmTools tools;
    // The update module runs in this process with a console message handover, so the test drives
    // its event loop and can cancel mid-run.
    auto update = std::make_unique<TdmUpdate>(tools, ui, s.w.client.string());
    bool secondAnnounced = false, completed = false;
    // Set once the second file, the slow b.bin, is announced.
    update->OnUpdateEvent = [&](const std::string& text, std::int32_t, std::int32_t, bool) {
        if (text.rfind("Download und Update 2 von 3", 0) == 0) secondAnnounced = true;
    };
    // Any message posted to the window marks completion, so completed staying false shows that the
    // cancelled run posted nothing.
    ui.SetMessageHandler([&](platform::WindowHandle, unsigned, std::uintptr_t, std::intptr_t) { completed = true; });
    update->StartUpdateProcess(7);
    // Pumps messages until b.bin is announced or the run posts its end.
    ui.ProcessUntil([&] { return secondAnnounced || completed; });
    ASSERT_TRUE(secondAnnounced) << messages.str();
    // Waits up to 10 seconds for the slow request to reach the server, so the cancel hits an open
    // transfer.
    for (int k = 0; k < 400 && !s.Requested("b.bin.zip"); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(25));

    ui.Shutdown();
    update.reset();  // cancels and joins

    EXPECT_FALSE(completed);
    s.ExpectWholeFiles();
    // c.bin comes after the cancelled transfer and keeps its old content. b.bin keeps its old
    // content too, and no temporary file remains.
    EXPECT_TRUE(ReadFile(s.w.client / "c.bin") == "alt c") << "the run stopped at the cancelled transfer";
    for (const auto& [rel, content] : Snapshot(s.w.client)) EXPECT_EQ(rel.find(".kestrun-"), npos) << rel;
    EXPECT_TRUE(ReadFile(s.w.client / "b.bin") == "alt b");
    EXPECT_FALSE(fs::exists(s.w.client / "Update.inf"));
}

}  // namespace
}  // namespace kestrun::test
