// fault_table_test.cpp -- one table of faults, each met by kestrun-cli update as a real process:
// the message it shows, its exit status, and what it leaves in the client folder.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "tools/partial_body.h"
#include "tools/transfer_caps.h"
#include "update_world.h"

namespace kestrun::test {
namespace {

const std::string kClientIni = "[Tovenhall]\r\nSprache=de\r\n";

std::string Filler(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t k = 0; k < n; ++k) s[k] = static_cast<char>((k * 151 + (k >> 9)) & 0xFF);
    return s;
}

// Every entry below a folder, hidden ones and folders included: a temporary file or a folder
// left behind shows up here.
std::map<std::string, std::string> Listing(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string rel = fs::relative(e.path(), folder).generic_string();
        out[rel] = e.is_directory() ? "<folder>" : Md5Upper(ReadFile(e.path()));
    }
    return out;
}

// Where a faulty run stops.
enum class Stops {
    BeforeAnyFile,  // nothing in the client folder changes
    AtTheSecond,    // a.txt is installed, b.bin keeps its old content, neu/c.txt is not tried
};

// A release of three files; the client holds old copies of the first two and its own settings.
class FaultWorld {
public:
    FaultWorld() {
        w.Publish(files);
        WriteFile(w.client / "a.txt", "alt a");
        WriteFile(w.client / "b.bin", "alt b");
        WriteFile(w.client / "client.ini", kClientIni);
    }
    ~FaultWorld() {
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    }
    FaultWorld(const FaultWorld&) = delete;
    FaultWorld& operator=(const FaultWorld&) = delete;

    // The primary server replaced by one with these TLS settings, the secondary stopped: the
    // run has no trustworthy server left.
    void UntrustworthyPrimary(TestHttpServer::Options options, bool stopSecondary = true) {
        options.root = w.www.string();
        options.tls = true;
        w.primary = std::make_unique<TestHttpServer>(options);
        if (stopSecondary) w.secondary->Stop();
        w.WriteConfig();
    }

    UpdateWorld w;
    const std::vector<ShippedFile> files{
        {"a.txt", "neu a\r\n", true, false},
        {"b.bin", Filler(300000), false, false},
        {"neu/c.txt", "neu c\r\n", true, false},
    };
    std::vector<std::function<void()>> undo;  // run in reverse order before the world goes
};

#ifdef _WIN32
// The mounts these rows need are made by root on Linux; the Windows tests skip them.
std::string ClientOnASmallDisk(FaultWorld&) { return "Linux only: a small tmpfs mounted over the client folder"; }
std::string ReadOnlyClient(FaultWorld&) { return "Linux only: a read-only bind mount of the client folder"; }
#else
// Empty when the folder could be mounted, else why not.
std::string Mount(const char* source, const fs::path& at, const char* type, unsigned long flags, const char* data) {
    if (::geteuid() != 0) return "needs root to mount (as in CI)";
    if (::mount(source, at.c_str(), type, flags, data) != 0)
        return std::string("cannot mount here: ") + std::strerror(errno);
    return "";
}

// The client folder on a tmpfs that holds what is there now and 64 KiB more.
std::string ClientOnASmallDisk(FaultWorld& f) {
    const fs::path client = f.w.client, saved = f.w.dir / "client.saved";
    fs::rename(client, saved);
    fs::create_directory(client);
    std::string why = Mount("kestrun-test", client, "tmpfs", 0, "size=64m,mode=0755");
    if (why.empty()) {
        f.undo.push_back([client] { ::umount2(client.c_str(), MNT_DETACH); });
        fs::copy(saved, client, fs::copy_options::recursive);
        struct statvfs st {};
        ::statvfs(client.c_str(), &st);
        const unsigned long used = (st.f_blocks - st.f_bfree) * st.f_frsize;
        const std::string size = "size=" + std::to_string(used + 64 * 1024);
        if (::mount(nullptr, client.c_str(), nullptr, MS_REMOUNT, size.c_str()) != 0)
            why = std::string("cannot shrink the tmpfs: ") + std::strerror(errno);
    } else {
        fs::remove(client);
        fs::rename(saved, client);
    }
    return why;
}

// Root writes through any mode, so as root the folder becomes a read-only bind mount of itself.
std::string ReadOnlyClient(FaultWorld& f) {
    const fs::path client = f.w.client;
    if (::geteuid() != 0) {
        fs::permissions(client, fs::perms(0555));
        f.undo.push_back([client] { fs::permissions(client, fs::perms(0755)); });
        return "";
    }
    std::string why = Mount(client.c_str(), client, nullptr, MS_BIND, nullptr);
    if (!why.empty()) return why;
    f.undo.push_back([client] { ::umount2(client.c_str(), MNT_DETACH); });
    if (::mount(nullptr, client.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return std::string("cannot make the bind mount read-only: ") + std::strerror(errno);
    return "";
}
#endif

struct FaultRow {
    const char* name;
    // Sets the fault up; returns why it cannot be set up here (the row is then skipped).
    std::function<std::string(FaultWorld&)> arrange;
    Stops stops;
    // Each appears in the messages (standard error); "{primary}" and "{secondary}" stand for
    // the servers' addresses, "{client}" for the client folder. A failure of a transfer names
    // its server on every line, its address, and its cause in words.
    std::vector<std::string> message;
    // The body that came of b.bin's package stays, hidden, for the next run to continue.
    bool keepsPartial = false;
};

std::string OnPackageB(FaultWorld& f, const char* fault) {
    f.w.primary->SetFault(f.w.UrlPath("b.bin.zip"), fault);
    return "";
}

const std::vector<FaultRow>& Rows() {
    static const std::vector<FaultRow> rows = {
        {"NotFound", [](FaultWorld& f) { return OnPackageB(f, "404"); }, Stops::AtTheSecond,
         {"Primärserver: HTTP/1.1 404 Not Found\r\nPrimärserver: Die Adresse {primary}/NOLK/demo/Update/b.bin.zip "
          "kann nicht abgerufen werden: nicht gefunden (HTTP 404)"}},
        {"ServerError", [](FaultWorld& f) { return OnPackageB(f, "500"); }, Stops::AtTheSecond,
         {"Primärserver: HTTP/1.1 500 Internal Server Error\r\nPrimärserver: Die Adresse "
          "{primary}/NOLK/demo/Update/b.bin.zip kann nicht abgerufen werden: interner Fehler des Servers (HTTP 500)"}},
        // Redirects are not followed: the package must come from the configured server.
        {"Redirect", [](FaultWorld& f) { return OnPackageB(f, "302"); }, Stops::AtTheSecond,
         {"Primärserver: HTTP/1.1 302 Found",
          "Primärserver: Die Adresse {primary}/NOLK/demo/Update/b.bin.zip kann nicht abgerufen werden: umgeleitet nach "
          "/moved/NOLK/demo/Update/b.bin.zip, Umleitungen werden nicht verfolgt (HTTP 302)"}},
        {"BodyCutShort", [](FaultWorld& f) { return OnPackageB(f, "cut"); }, Stops::AtTheSecond,
         {"Primärserver: Die Adresse {primary}/NOLK/demo/Update/b.bin.zip kann nicht abgerufen werden: Verbindung "
          "während der Übertragung abgebrochen",
          "Primärserver: transfer closed"},
         true},
        // 30 seconds without a byte end the transfer.
        {"StalledServer", [](FaultWorld& f) { return OnPackageB(f, "stall"); }, Stops::AtTheSecond,
         {"Primärserver: Die Adresse {primary}/NOLK/demo/Update/b.bin.zip kann nicht abgerufen werden: der Server "
          "sendet seit 30 Sekunden nichts mehr",
          "too slow"}},
        // A package can be only a little larger than its file: an endless body stops at its cap.
        {"EndlessBody", [](FaultWorld& f) { return OnPackageB(f, "endless"); }, Stops::AtTheSecond,
         {"Primärserver: Die Antwort von {primary}/NOLK/demo/Update/b.bin.zip ist größer als die Grenze"}},
        // libcurl's own words for it are "Out of memory".
        {"HugeResponseHeader", [](FaultWorld& f) { return OnPackageB(f, "bigheader"); }, Stops::AtTheSecond,
         {"Primärserver: Die Adresse {primary}/NOLK/demo/Update/b.bin.zip kann nicht abgerufen werden: der Kopf der "
          "Antwort ist zu groß"}},
        {"BothServersNotFound",
         [](FaultWorld& f) {
             f.w.primary->SetFault(f.w.UrlPath("Update.inf"), "404");
             f.w.secondary->SetFault(f.w.UrlPath("Update.inf"), "404");
             return "";
         },
         Stops::BeforeAnyFile,
         {"Primärserver: HTTP/1.1 404 Not Found\r\nPrimärserver: Die Adresse {primary}/NOLK/demo/Update/Update.inf "
          "kann nicht abgerufen werden: nicht gefunden (HTTP 404)\r\nSekundärserver: HTTP/1.1 404 Not Found\r\n"
          "Sekundärserver: Die Adresse {secondary}/NOLK/demo/Update/Update.inf kann nicht abgerufen werden: nicht "
          "gefunden (HTTP 404)"}},
        {"BothServersRefuse",
         [](FaultWorld& f) {
             f.w.primary->Stop();
             f.w.secondary->Stop();
             return "";
         },
         Stops::BeforeAnyFile,
         {"Primärserver: Die Adresse {primary}/NOLK/demo/Update/Update.inf kann nicht abgerufen werden: Verbindung "
          "abgelehnt",
          "Sekundärserver: Die Adresse {secondary}/NOLK/demo/Update/Update.inf kann nicht abgerufen werden: "
          "Verbindung abgelehnt"}},
        // The 500 below the TLS failure is the secondary's, and says so.
        {"TlsFailsThenSecondaryAnswers500",
         [](FaultWorld& f) {
             f.UntrustworthyPrimary({"", true, true, ""}, false);
             f.w.secondary->SetFault(f.w.UrlPath("Update.inf"), "500");
             return "";
         },
         Stops::BeforeAnyFile,
         {"Primärserver: Die Adresse {primary}/NOLK/demo/Update/Update.inf kann nicht abgerufen werden: Zertifikat "
          "nicht vertrauenswürdig\r\nPrimärserver: SSL certificate problem",
          "Sekundärserver: HTTP/1.1 500 Internal Server Error\r\nSekundärserver: Die Adresse "
          "{secondary}/NOLK/demo/Update/Update.inf kann nicht abgerufen werden: interner Fehler des Servers (HTTP 500)"}},
        {"CertificateFromAnotherCa",
         [](FaultWorld& f) {
             f.UntrustworthyPrimary({"", true, true, ""});
             return "";
         },
         Stops::BeforeAnyFile,
         {"Primärserver: Die Adresse {primary}/NOLK/demo/Update/Update.inf kann nicht abgerufen werden: Zertifikat "
          "nicht vertrauenswürdig",
          "Primärserver: SSL certificate problem",
          "Sekundärserver: Die Adresse {secondary}/NOLK/demo/Update/Update.inf kann nicht abgerufen werden"}},
        {"CertificateForAnotherHost",
         [](FaultWorld& f) {
             TestHttpServer::Options o;
             o.otherHost = true;
             f.UntrustworthyPrimary(o);
             return "";
         },
         Stops::BeforeAnyFile,
         {"Primärserver: Die Adresse {primary}/NOLK/demo/Update/Update.inf kann nicht abgerufen werden: Zertifikat "
          "gilt nicht für diesen Servernamen",
          "Primärserver: SSL: no alternative certificate subject name matches target host name",
          "Sekundärserver: Die Adresse {secondary}/NOLK/demo/Update/Update.inf kann nicht abgerufen werden"}},
        {"ServerOnlyOffersTls11",
         [](FaultWorld& f) {
             f.UntrustworthyPrimary({"", true, false, "1.1"});
             return "";
         },
         Stops::BeforeAnyFile,
         {"Primärserver: Die Adresse {primary}/NOLK/demo/Update/Update.inf kann nicht abgerufen werden: keine "
          "sichere Verbindung möglich (TLS)",
          "protocol version",
          "Sekundärserver: Die Adresse {secondary}/NOLK/demo/Update/Update.inf kann nicht abgerufen werden"}},
        {"DiskFull", ClientOnASmallDisk, Stops::AtTheSecond,
         {"Die Datei {client}/b.bin kann nicht geschrieben werden", "No space left on device"}},
        {"ReadOnlyClientFolder", ReadOnlyClient, Stops::BeforeAnyFile,
         {"Die Datei {client}/a.txt kann nicht geschrieben werden",
          "im Ordner {client} kann keine Datei angelegt werden"}},
        // A folder that no release installed stays, and stops the run before any file.
        {"TargetIsAFolder",
         [](FaultWorld& f) {
             fs::remove(f.w.client / "b.bin");
             WriteFile(f.w.client / "b.bin" / "inside.txt", "bleibt");
             return "";
         },
         Stops::BeforeAnyFile,
         {"Für die Datei {client}/b.bin muss der Ordner weichen", "{client}/b.bin/inside.txt steht im Weg",
          "es wird nichts entfernt"}},
    };
    return rows;
}

// Test names and failure reports show the row by its name.
void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

class FaultTable : public ::testing::TestWithParam<FaultRow> {};

TEST_P(FaultTable, FailsWithAClearMessageAndLeavesNoBrokenFile) {
    const FaultRow& row = GetParam();
    FaultWorld f;
    const std::string why = row.arrange(f);
    if (!why.empty()) GTEST_SKIP() << why;
    const auto before = Listing(f.w.client);

    auto r = f.w.Run({"update", "--no-start"});

    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err.find("Das Update ist beendet."), std::string::npos) << r.err;
    const std::vector<std::pair<std::string, std::string>> names{
        {"{primary}", f.w.primary->url("")}, {"{secondary}", f.w.secondary->url("")}};
    for (std::string m : row.message) {
        // A path below the client folder (up to the next space) is named in the system's own form.
        for (auto at = m.find("{client}"); at != std::string::npos;) {
            const std::size_t end = std::min(m.find(' ', at), m.size());
            const std::string path =
                fs::path(f.w.client.string() + m.substr(at + 8, end - at - 8)).make_preferred().string();
            m.replace(at, end - at, path);
            at = m.find("{client}", at + path.size());
        }
        for (const auto& [key, value] : names) {
            for (auto at = m.find(key); at != std::string::npos; at = m.find(key, at + value.size()))
                m.replace(at, key.size(), value);
        }
        EXPECT_NE(r.err.find(m), std::string::npos) << "expected \"" << m << "\" in: " << r.err;
    }

    auto expected = before;
    if (row.stops == Stops::AtTheSecond) {
        expected["a.txt"] = Md5Upper(f.files[0].content);
        // Later packages may have been requested ahead; only the first is ever installed.
        std::set<std::string> asked;
        for (const std::string& q : f.w.PackageRequests()) asked.insert(q);
        EXPECT_TRUE(asked.count(f.w.UrlPath("a.txt.zip")) && asked.count(f.w.UrlPath("b.bin.zip")));
        asked.erase(f.w.UrlPath("a.txt.zip"));
        asked.erase(f.w.UrlPath("b.bin.zip"));
        asked.erase(f.w.UrlPath("neu/c.txt.zip"));
        EXPECT_TRUE(asked.empty()) << "no request beyond the release's packages";
    }
    // Neither a partial nor a temporary file, no new folder, no manifest, no date; only a body
    // that can be continued, bounded by what the manifest allows its package.
    auto after = Listing(f.w.client);
    const fs::path partial = TPartialBody::PathFor((f.w.client / "b.bin").string());
    if (row.keepsPartial) {
        ASSERT_TRUE(fs::exists(partial)) << "no partial body kept";
        const std::string kept = ReadFile(partial);
        const std::size_t header = kept.find('\n') + 1;
        EXPECT_EQ(kept.rfind("KESTRUN-PARTIAL 1\t", 0), 0u);
        EXPECT_GT(kept.size(), header);
        EXPECT_LE(static_cast<std::int64_t>(kept.size() - header), PackageCap(static_cast<std::int64_t>(f.files[1].content.size())));
        after.erase(partial.filename().string());
    }
    EXPECT_EQ(after, expected);
}

INSTANTIATE_TEST_SUITE_P(UpdateRun, FaultTable, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<FaultRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kestrun::test
