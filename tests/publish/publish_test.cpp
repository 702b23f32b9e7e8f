// publish_test.cpp -- full and incremental publications against the local FTP and HTTP servers.
#include <gtest/gtest.h>

#include <algorithm>

#include "ftp_fixture.h"
#include "http_fixture.h"
#include "platform/file.h"
#include "publish_support.h"
#include "publish/ftp_client.h"

namespace kestrun::test {
namespace {

// The files of a master folder: relative path (with "/") and content.
using Tree = std::vector<std::pair<std::string, std::string>>;

const Tree kPublished{
    {"Orvelin.exe", RandomBytes(30000, 1)},
    {"readme.txt", std::string(3000, 'r') + "\r\n"},
    {"empty.dat", ""},
    {".config", "hidden file"},
    {"Bin/lib.so", RandomBytes(5000, 2)},
    {"Bin/Sub/deep.txt", "deep down"},
    {"Daten/Größe ü.txt", "Umlaute"},
};
const Tree kNotPublished{{"Thumbs.db", "thumbs"}, {"Bin/thumbs.DB", "thumbs"}, {".cache/data.bin", "hidden"}};

std::string Md5Hex(TdmTools& tools, const fs::path& file) { return tools.GetMD5HashFromFile(platform::Utf8FromPath(file)); }

class Publication {
public:
    explicit Publication(TestFtpServer::Options ftpOptions = {}, std::string ftpRoot = "/site/update")
        : ftp(ftpOptions), ftpRoot_(std::move(ftpRoot)) {
        fs::create_directories(ftp.home() / "site" / "update");
        master = base / "master";
        for (const auto& [rel, content] : kPublished) WriteFile(master / U8(rel), content);
        for (const auto& [rel, content] : kNotPublished) WriteFile(master / U8(rel), content);
        http.ServeBytes("/delete", "\r\n \t\r\n");
        t.publish.SetTlsSettings(TlsSettings{TestPki::Get().caFile});
    }

    // Runs the publication; returns the error text or "".
    std::string Publish(bool full) {
        t.log.clear();
        return ErrorOf([&] {
            t.publish.CreateUpdate(master.string(), http.url("/delete"), ftpRoot_, "127.0.0.1", ftp.portText(),
                                 ftp.user(), ftp.password(), full);
        });
    }

    fs::path Remote(const std::string& rel) const { return ftp.home() / "site" / "update" / U8(rel); }

    // Every master file is on the server as its package, holding exactly its bytes.
    void ExpectServerHolds(const Tree& files) {
        for (const auto& [rel, content] : files) {
            SCOPED_TRACE(rel);
            ZipView v = InspectPackage(platform::Utf8FromPath(Remote(rel + ".zip")));
            EXPECT_EQ(v.name, rel.substr(rel.find_last_of('/') + 1));
            EXPECT_EQ(v.content, content);
            EXPECT_TRUE(v.unzipOk);
        }
    }

    void ExpectManifestPublished() {
        const std::string manifest = ReadFile(master / "Update.inf");
        EXPECT_EQ(ReadFile(Remote("Update.inf")), manifest);
        EXPECT_EQ(ReadFile(ftp.home() / "site" / "update.md5"), Md5Hex(t.tools, master / "Update.inf") + "\r\n");
        EXPECT_FALSE(fs::exists(master / "update.md5"));
    }

    TempDir base;
    fs::path master;
    TestFtpServer ftp;
    TestHttpServer http{TestHttpServer::Options{}};
    LoggedTools t;

private:
    std::string ftpRoot_;
};

// DELE commands for anything but the publisher's own temporary files (".kestrun-*.tmp").
std::vector<std::string> DeletedFiles(const TestFtpServer& ftp) {
    std::vector<std::string> out;
    for (const auto& d : ftp.Arguments("DELE")) {
        const std::string name = d.substr(d.find_last_of('/') + 1);
        if (!(name.rfind(".kestrun-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".tmp"))
            out.push_back(d);
    }
    return out;
}

// A failed run ends with its error, never with the closing text of a completed one.
bool SaysFinished(const std::vector<std::string>& log) {
    return std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.rfind("Fertig!", 0) == 0; });
}

std::vector<std::string> PublishedFiles(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file()) out.push_back(Utf8Generic(fs::relative(it->path(), root)));
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct FullCase {
    const char* name;
    TestFtpServer::Options ftp;
    std::string root;
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

class FullPublication : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullPublication, PutsEveryPackageTheManifestAndItsChecksumOnTheServer) {
    Publication p(GetParam().ftp, GetParam().root);
    ASSERT_EQ(p.Publish(true), "");

    p.ExpectServerHolds(kPublished);
    p.ExpectManifestPublished();
    std::vector<std::string> expected;
    for (const auto& [rel, content] : kPublished) expected.push_back(rel + ".zip");
    expected.push_back("Update.inf");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(PublishedFiles(p.ftp.home() / "site" / "update"), expected);

    // The manifest: one CR LF line per file, "\" paths, in walk order.
    std::string manifest;
    for (const auto& rel : {"\\.config", "\\empty.dat", "\\Orvelin.exe", "\\readme.txt", "\\Bin\\lib.so",
                            "\\Bin\\Sub\\deep.txt", "\\Daten\\Größe ü.txt"}) {
        std::string native = std::string(rel).substr(1);
        std::replace(native.begin(), native.end(), '\\', '/');
        const fs::path file = p.master / U8(native);
        manifest += std::string(rel) + ";" + Md5Hex(p.t.tools, file) + ";" + std::to_string(fs::file_size(file)) +
                    "\r\n";
    }
    EXPECT_EQ(ReadFile(p.master / "Update.inf"), manifest);

    // The master folder is left as it was, but for the new manifest.
    for (const auto& entry : fs::recursive_directory_iterator(p.master)) {
        EXPECT_NE(entry.path().extension(), ".zip") << entry.path();
    }
    EXPECT_EQ(p.http.Requests(), std::vector<std::string>{"/delete"});
    // No file is hashed before it is packed: the lines come from the packages.
    EXPECT_EQ(p.t.log.at(0), "lösche FTP Target|0|0");
    EXPECT_EQ(p.t.log.at(1), "Zip 1 von 7  \\.config|0|7");
    EXPECT_EQ(p.t.log.at(2), "Upload 1 von 7  \\.config|0|7");
    EXPECT_EQ(p.t.log.back(), "Fertig! Effektiv übertragen 7 von 7|7|7");
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FullPublication,
    ::testing::Values(FullCase{"AbsoluteRoot", {}, "/site/update"},
                      FullCase{"RootWithSlashListOnly", {.noMlsd = true}, "/site/update/"},
                      FullCase{"RootFromLoginFolderTls", {.tls = true}, "site/update"}),
    [](const ::testing::TestParamInfo<FullCase>& i) { return std::string(i.param.name); });

// An address that never reports the server clear stops the publication before anything goes up,
// quoting its answer: uploading anyway would mix the old content with the new.
TEST(Publication, RemoteDeleteIsRequestedUntilItAnswersEmptyAtMostTenTimes) {
    struct Case {
        const char* answer;
        size_t requests;
        bool completes;
    };
    for (const Case& tc : {Case{"", 1, true}, Case{" \r\n", 1, true}, Case{"noch 12 Dateien", 10, false}}) {
        SCOPED_TRACE(tc.answer);
        Publication p;
        p.http.ServeBytes("/delete", tc.answer);
        const std::string error = p.Publish(true);
        EXPECT_EQ(p.http.Requests().size(), tc.requests);
        if (tc.completes) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(p.t.log.back(), "Fertig! Effektiv übertragen 7 von 7|7|7");
        } else {
            EXPECT_NE(error.find("nach 10 Anfragen"), std::string::npos) << error;
            EXPECT_NE(error.find("\"noch 12 Dateien\""), std::string::npos) << error;
            EXPECT_EQ(p.ftp.Arguments("STOR"), std::vector<std::string>{});
            EXPECT_FALSE(SaysFinished(p.t.log));
        }
    }
}

// The server is only read before the delete address is asked (what it would remove: the
// signature's sequence, the manifest's time); a failed request ends the publication there.
TEST(Publication, FailedRemoteDeleteEndsItBeforeAnyUploadNamingTheAddress) {
    for (const char* fault : {"500", "302"}) {
        SCOPED_TRACE(fault);
        Publication p;
        p.http.SetFault("/delete", fault);
        const std::string error = p.Publish(true);
        EXPECT_NE(error.find(p.http.url("/delete")), std::string::npos) << error;
        EXPECT_NE(error.find(fault), std::string::npos) << error;
        for (const char* verb : {"STOR", "DELE", "MKD", "RNFR", "RNTO"}) EXPECT_EQ(p.ftp.Arguments(verb).size(), 0u) << verb;
        EXPECT_EQ(p.t.log.back(), "lösche FTP Target|0|0");
    }
}

TEST(Publication, IncrementalUploadsOnlyWhatChangedAndDeletesWhatLeft) {
    Publication p;
    ASSERT_EQ(p.Publish(true), "");
    p.ftp.ClearCommands();
    p.http.ClearRequests();

    WriteFile(p.master / "readme.txt", "changed");
    WriteFile(p.master / "Bin" / "Neu" / "new.txt", "new file");
    fs::remove(p.master / "Bin" / "Sub" / "deep.txt");
    ASSERT_EQ(p.Publish(false), "");

    EXPECT_EQ(p.ftp.Stored(), (std::vector<std::string>{"/site/update/readme.txt.zip",
                                                         "/site/update/Bin/Neu/new.txt.zip",
                                                         "/site/update/Update.inf", "/site/update.md5"}));
    EXPECT_FALSE(fs::exists(p.Remote("Bin/Sub/deep.txt.zip")));
    EXPECT_TRUE(fs::is_directory(p.Remote("Bin/Sub")));
    p.ExpectServerHolds({{"readme.txt", "changed"}, {"Bin/Neu/new.txt", "new file"}, {"Orvelin.exe", kPublished[0].second}});
    p.ExpectManifestPublished();
    EXPECT_TRUE(p.http.Requests().empty());
    // The server's manifest as it was before, kept beside the master folder.
    EXPECT_NE(ReadFile(p.base / "temp" / "Update.inf").find("\\Bin\\Sub\\deep.txt;"), std::string::npos);
    EXPECT_NE(std::find(p.t.log.begin(), p.t.log.end(), "Upload 4 von 7  \\readme.txt|3|7"), p.t.log.end());
    EXPECT_EQ(p.t.log.back(), "Fertig! Effektiv übertragen 2 von 7|7|7");

    // Nothing changed: nothing but the manifest and its checksum travel.
    p.ftp.ClearCommands();
    ASSERT_EQ(p.Publish(false), "");
    EXPECT_EQ(p.ftp.Stored(), (std::vector<std::string>{"/site/update/Update.inf", "/site/update.md5"}));
    EXPECT_EQ(p.t.log.back(), "Fertig! Effektiv übertragen 0 von 7|7|7");
}

TEST(Publication, IncrementalAgainstAServerWithoutManifestUploadsEveryFile) {
    Publication p;
    ASSERT_EQ(p.Publish(false), "");
    std::vector<std::string> stored;
    for (const char* rel : {".config", "empty.dat", "Orvelin.exe", "readme.txt", "Bin/lib.so", "Bin/Sub/deep.txt",
                            "Daten/Größe ü.txt", "Update.inf"})
        stored.push_back("/site/update/" + std::string(rel) + (rel == std::string("Update.inf") ? "" : ".zip"));
    stored.push_back("/site/update.md5");
    EXPECT_EQ(p.ftp.Stored(), stored);
    EXPECT_EQ(DeletedFiles(p.ftp), std::vector<std::string>{});
    p.ExpectServerHolds(kPublished);
    p.ExpectManifestPublished();
    EXPECT_EQ(p.t.log.back(), "Fertig! Effektiv übertragen 7 von 7|7|7");
}

// Without the server's manifest nothing can be compared: an incremental publication stops before
// it uploads anything, names the cause, and the server keeps what it had.
TEST(Publication, IncrementalStopsWhenTheServersManifestCannotBeFetched) {
    struct Case {
        const char* name;
        TestFtpServer::Options ftp;
        std::function<void(Publication&)> arrange;
        std::string cause;
    };
    const std::vector<Case> cases{
        {"the transfer stalls", {.stallRetr = true}, [](Publication& p) { p.t.publish.IdFTP1->stallTimeoutSeconds = 2; },
         "Download von FTP /site/update/Update.inf"},
        {"listed but not a file",
         {},
         [](Publication& p) {
             fs::remove(p.Remote("Update.inf"));
             fs::create_directory(p.Remote("Update.inf"));
         },
         "Download von FTP /site/update/Update.inf"},
        {"the temporary folder cannot be made",
         {},
         [](Publication& p) {
             fs::remove_all(p.base / "temp");
             WriteFile(p.base / "temp", "a file where the folder belongs");
         },
         "kann nicht angelegt werden"},
        {"the old copy cannot be deleted",
         {},
         [](Publication& p) {
             fs::remove_all(p.base / "temp");
             WriteFile(p.base / "temp" / "Update.inf" / "keep", "a folder where the copy belongs");
         },
         "kann nicht gelöscht werden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Publication p(c.ftp);
        ASSERT_EQ(p.Publish(true), "");
        WriteFile(p.master / "readme.txt", "changed");
        c.arrange(p);
        const bool hadManifest = fs::is_regular_file(p.Remote("Update.inf"));
        const std::string before = hadManifest ? ReadFile(p.Remote("Update.inf")) : "";
        p.ftp.ClearCommands();

        const std::string error = p.Publish(false);
        EXPECT_NE(error.find("Update.inf des Servers"), std::string::npos) << error;
        EXPECT_NE(error.find(c.cause), std::string::npos) << error;
        EXPECT_EQ(p.ftp.Stored(), std::vector<std::string>{});
        EXPECT_EQ(p.ftp.Arguments("DELE"), std::vector<std::string>{});
        if (hadManifest) {
            EXPECT_EQ(ReadFile(p.Remote("Update.inf")), before);
        }
        EXPECT_FALSE(SaysFinished(p.t.log));
    }
}

// The new manifest is written through a temporary file of its own: a user's file of any name
// in the master folder, or a link, is never written through.
TEST(Publication, TheManifestIsWrittenWithoutTouchingOtherFiles) {
    Publication p;
    WriteFile(p.base / "outside.txt", "outside the master folder");
    WriteFile(p.master / "Update.inf.tmp", "the user's own file");
    if (!kOnWindows) fs::create_symlink(p.base / "outside.txt", p.master / "Update.inf.tmp2");  // no links there
    ASSERT_EQ(p.Publish(true), "");
    EXPECT_EQ(ReadFile(p.master / "Update.inf.tmp"), "the user's own file");
    EXPECT_EQ(ReadFile(p.base / "outside.txt"), "outside the master folder");
    EXPECT_EQ(fs::is_symlink(p.master / "Update.inf.tmp2"), !kOnWindows);
    p.ExpectManifestPublished();
    for (const auto& e : fs::directory_iterator(p.master))
        EXPECT_EQ(e.path().filename().string().rfind(".kestrun-", 0), std::string::npos) << e.path();
}

TEST(Publication, ServerManifestLinesLeavingTheRootDeleteNothing) {
    Publication p;
    WriteFile(p.ftp.home() / "outside.txt.zip", "must stay");
    WriteFile(p.ftp.home() / "site" / "update" / "gone.txt.zip", "old package");
    WriteFile(p.ftp.home() / "site" / "update" / "Update.inf",
              "\\..\\..\\outside.txt;0123;4\r\n\\gone.txt;4567;2\r\n\r\n");
    ASSERT_EQ(p.Publish(false), "");
    EXPECT_TRUE(fs::exists(p.ftp.home() / "outside.txt.zip"));
    EXPECT_FALSE(fs::exists(p.Remote("gone.txt.zip")));
    auto reported = std::find_if(p.t.log.begin(), p.t.log.end(), [](const std::string& l) {
        return l.find("\\..\\..\\outside.txt") != std::string::npos;
    });
    EXPECT_NE(reported, p.t.log.end());
    // Every file counts as changed against that manifest.
    EXPECT_EQ(p.t.log.back(), "Fertig! Effektiv übertragen 7 von 7|7|7");
}

// A master folder with nothing to publish (a missing mount looks so), or one that cannot install
// everywhere, stops the publication with its reason before any server is asked.
TEST(Publication, StopsBeforeTheServerWhenTheMasterCannotBePublished) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& master)> prepare;
        std::vector<std::string> error;  // parts of the message
    };
    const std::vector<Case> cases{
        {"only thumbs",
         [](const fs::path& m) {
             fs::remove_all(m);
             WriteFile(m / "Thumbs.db", "x");
             WriteFile(m / "Update.inf", "old manifest");
         },
         {"enthält keine Datei"}},
        {"empty", [](const fs::path& m) { fs::remove_all(m); fs::create_directories(m); }, {"enthält keine Datei"}},
        {"only hidden folders",
         [](const fs::path& m) {
             fs::remove_all(m);
             WriteFile(m / ".git" / "config", "x");
             WriteFile(m / ".cache" / "Sub" / "data.bin", "x");
         },
         {"enthält keine Datei"}},
        {"missing master", [](const fs::path& m) { fs::remove_all(m); }, {"Ungültiges Startverzeichnis"}},
        {"semicolon in a name", [](const fs::path& m) { WriteFile(m / "Bin" / "a;b.txt", "x"); }, {"a;b.txt"}},
        // One folder on Windows: "Bin" of kPublished and "bin" here.
        {"folders differing in letter case", [](const fs::path& m) { WriteFile(m / "bin" / "extra.dll", "x"); },
         {"/Bin und ", "/bin unterscheiden sich nur in der Groß- und Kleinschreibung"}},
        {"deeper folders differing in letter case",
         [](const fs::path& m) {
             WriteFile(m / "Daten" / "Lib" / "a.txt", "x");
             WriteFile(m / "Daten" / "LIB" / "b.txt", "x");
         },
         {"/Daten/LIB", "/Daten/Lib"}},
    };
    for (const auto& tc : cases) {
        // A Windows folder ignores letter case: such a master folder cannot be made there.
        if (kOnWindows && std::string_view(tc.name).find("letter case") != std::string_view::npos) continue;
        SCOPED_TRACE(tc.name);
        Publication p;
        tc.prepare(p.master);
        const std::string error = p.Publish(true);
        for (const auto& part : tc.error) EXPECT_NE(error.find(part), std::string::npos) << error;
        EXPECT_FALSE(SaysFinished(p.t.log));
        EXPECT_TRUE(p.ftp.Commands().empty());
        EXPECT_TRUE(p.http.Requests().empty());
        EXPECT_FALSE(fs::exists(p.master / "Update.inf"));
    }
}

TEST(Publication, FailedUploadKeepsTheServersManifestAndReportsTheCause) {
    Publication p;
    ASSERT_EQ(p.Publish(true), "");
    const std::string before = ReadFile(p.Remote("Update.inf"));
    // A file where a folder must be made: the server refuses and the old manifest stays in force.
    fs::remove_all(p.Remote("Bin"));
    WriteFile(p.Remote("Bin"), "a file, not a folder");
    WriteFile(p.master / "Bin" / "lib.so", "changed");
    const std::string error = p.Publish(false);
    EXPECT_NE(error.find("Bin"), std::string::npos) << error;
    EXPECT_EQ(error.find(p.ftp.password()), std::string::npos);
    EXPECT_EQ(ReadFile(p.Remote("Update.inf")), before);
    EXPECT_FALSE(SaysFinished(p.t.log));
}

}  // namespace
}  // namespace kestrun::test
