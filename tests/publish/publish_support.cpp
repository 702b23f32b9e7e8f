// publish_support.cpp -- helpers shared by the publishing tests.
#include "publish_support.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/error.h"

namespace kestrun::test {

// A Mersenne Twister seeded with seed gives the same bytes for the same seed on every run, and
// each byte keeps only the low eight bits of one draw. Callers pass distinct seeds, such as a file
// index, to get different but repeatable contents.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Only exceptions derived from std::exception are caught and turned into text by ErrorText;
// anything else thrown passes on to the caller. An empty result stands for a normal return.
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return ErrorText(e);
    }
    return "";
}

LoggedTools::LoggedTools() {
    // Each event is recorded as "text|no|count": a message with 0 and 7, for example, ends in
    // "|0|7". The lambda captures this, so the log belongs to the struct that owns the tools.
    tools.OnLogEvent = [this](const std::string& t, std::int32_t no, std::int32_t count) {
        log.push_back(t + "|" + std::to_string(no) + "|" + std::to_string(count));
    };
}

ZipView InspectPackage(const std::string& zip) {
    TempDir scratch;
    // The script first checks every entry's CRC and requires exactly one entry. It then writes
    // that entry's bytes to the second argument and prints "method|utf8|mode|name". The mode is
    // the upper 16 bits of the external attributes, printed in octal, and flag bit 0x800 is the
    // zip UTF-8 name flag.
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "infos = z.infolist()\n"
        "assert len(infos) == 1, 'entries: %d' % len(infos)\n"
        "i = infos[0]\n"
        "open(sys.argv[2], 'wb').write(z.read(i))\n"
        "sys.stdout.buffer.write(('%d|%d|%o|' % (i.compress_type, 1 if i.flag_bits & 0x800 else 0,"
        " i.external_attr >> 16)).encode() + i.filename.encode('utf-8'))\n";
    const std::string out = (scratch / "content").string();
    ProcessResult r = RunProcess({KESTRUN_PYTHON, "-c", script, zip, out});
    ZipView v;
    EXPECT_EQ(r.exitCode, 0) << zip << ": " << r.err;
    // A failed script has already failed the test through EXPECT_EQ. Returning the default view
    // (method -1, unzipOk false) keeps stoi from parsing output that is not there.
    if (r.exitCode != 0) return v;
    std::istringstream in(r.out);
    std::string field;
    std::getline(in, field, '|');
    v.method = std::stoi(field);
    std::getline(in, field, '|');
    v.utf8Flag = field == "1";
    std::getline(in, field, '|');
    // The mode is parsed in base 8 to match the "%o" output, so "100644" becomes 0100644.
    v.mode = static_cast<unsigned>(std::stoul(field, nullptr, 8));
    // The name is read last and up to the end of the line, so a '|' inside a file name stays part
    // of the name.
    std::getline(in, v.name);
    v.content = ReadFile(out);
    // unzip tests the archive as a second, separate reader, and only its exit code is kept.
    v.unzipOk = RunProcess({"/usr/bin/unzip", "-tqq", zip}).exitCode == 0;
    return v;
}

Files Snapshot(const fs::path& folder) {
    Files files;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        const std::string content = ReadFile(e.path());
        // The content is compared through std::hash and the size rather than stored, and the
        // permissions are masked to the mode bits.
        files[fs::relative(e.path(), folder).generic_string()] = {
            content.size(), std::hash<std::string>{}(content), e.status().permissions() & fs::perms::all};
    }
    return files;
}

FtpSite FtpSite::Of(const TestFtpServer& ftp) {
    // root and folder are the same place, seen once over FTP and once on disk. served is the FTP
    // home, which the web servers publish as "/".
    FtpSite s{ftp.portText(), ftp.user(), ftp.password(), "/NOLK/demo/Update", ftp.home(),
              ftp.home() / "NOLK" / "demo" / "Update"};
    fs::create_directories(s.folder);
    return s;
}

FtpSite FtpSite::Of(TestVsftpd& ftp) {
    ftp.MakeFolder("NOLK/demo/Update");
    // The anonymous login asks for no password.
    return FtpSite{ftp.portText(), ftp.user(), "", "/NOLK/demo/Update", ftp.home(),
                   ftp.home() / "NOLK" / "demo" / "Update"};
}

FileMap FilesBelow(const fs::path& folder) {
    FileMap files;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_regular_file()) files[fs::relative(e.path(), folder).generic_string()] = ReadFile(e.path());
    }
    return files;
}

std::string Difference(const FileMap& got, const FileMap& want) {
    std::string out;
    for (const auto& [path, content] : got) {
        const auto it = want.find(path);
        if (it == want.end()) out += " extra:" + path;
        else if (it->second != content) out += " differs:" + path;
    }
    for (const auto& [path, content] : want)
        if (got.count(path) == 0) out += " missing:" + path;
    return out;
}

// primary and secondary read site.served here. This works because site is declared before them in
// the class and is therefore initialised first.
ClientWorld::ClientWorld(FtpSite s)
    : site(std::move(s)),
      primary(TestHttpServer::Options{site.served.string(), true, false, ""}),
      secondary(TestHttpServer::Options{site.served.string(), false, false, ""}) {
    master = dir / "master";
    tmp = dir / "tmp";
    fs::create_directories(master);
    fs::create_directories(tmp);
    // The delete address of a full publication: this server deletes nothing.
    secondary.ServeBytes("/delete", "");
}

std::vector<std::string> ClientWorld::PublishArgs(bool full, const std::vector<std::string>& extra) const {
    std::vector<std::string> argv{KESTRUN_PUBLISH_PATH, "--master",  master.string(), "--ftp-host", "127.0.0.1",
                                  "--ftp-port",         site.port,   "--ftp-user",    site.user,    "--ftp-root",
                                  site.root};
    // Only a full publication passes the delete address.
    if (full) argv.insert(argv.end(), {"--full", "--delete-url", secondary.url("/delete")});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

ProcessOptions ClientWorld::PublishOptions() const {
    ProcessOptions opts;
    opts.env["KESTRUN_FTP_PASSWORD"] = site.password;
    // The publisher's temporary files land in tmp, where the tests can look at them.
    opts.env[kOnWindows ? "TMP" : "TMPDIR"] = tmp.string();  // the temporary folder on each system
    opts.timeout = std::chrono::seconds(120);
    return opts;
}

ProcessResult ClientWorld::TryPublish(bool full, const std::vector<std::string>& extra) const {
    return RunProcess(PublishArgs(full, extra), PublishOptions());
}

std::string ClientWorld::PublishWith(LoggedTools& t, bool full) const {
    t.log.clear();
    return ErrorOf([&] {
        t.publish.CreateUpdate(master.string(), secondary.url("/delete"), site.root, "127.0.0.1", site.port, site.user,
                               site.password, full);
    });
}

fs::path ClientWorld::NewClient(const std::vector<std::string>& config) {
    // Clients get numbered folders (client1, client2, and so on) from the counter, each with its
    // own copy of the CLI. Extra config lines follow the fixed CRLF lines of the ini.
    const fs::path client = dir / ("client" + std::to_string(++clients));
    fs::create_directories(client);
    fs::copy_file(KESTRUN_CLI_PATH, client / "kestrun-cli");
    std::string ini = "[Tovenhall]\r\nUpdateUrlPart=demo\r\nFTPHost=" + primary.hostPort() + "\r\nFTPHost2=" +
                      secondary.hostPort() + "\r\nCAFile=" + TestPki::Get().caFile + "\r\nPrgFileName=Orvelin.sh\r\n";
    for (const auto& line : config) ini += line + "\r\n";
    WriteFile(client / "Kestrun.ini", ini);
    return client;
}

ProcessResult ClientWorld::Update(const fs::path& client) const {
    ProcessOptions opts;
    opts.cwd = dir.str();
    // The display and proxy variables are removed so the CLI sees no display and no proxy setting.
    opts.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"};
    opts.env["LC_ALL"] = "C.UTF-8";
    opts.env["KESTRUN_CHECK_HOST"] = secondary.hostPort();
    opts.timeout = std::chrono::seconds(60);
    return RunProcess({(client / "kestrun-cli").string(), "update", "--no-start"}, opts);
}

ProcessResult ClientWorld::UpdateNewClient(FileMap* installed, const std::vector<std::string>& config) {
    const fs::path client = NewClient(config);
    ProcessResult r = Update(client);
    if (installed) {
        *installed = FilesBelow(client);
        // The updater's own files are dropped, so installed holds only what the update delivered.
        for (const auto& own : {"kestrun-cli", "Kestrun.ini", "Orvelin.ini", "Update.inf", ".kestrun-manifest.state",
                                ".kestrun-update.state", ".kestrun-check.state"})
            installed->erase(own);
    }
    return r;
}

std::vector<std::string> ClientWorld::LeftOnServer() const {
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(site.served)) {
        // Any entry whose name starts with ".kestrun-" counts, at any depth, whether file or
        // folder.
        if (e.path().filename().string().rfind(".kestrun-", 0) == 0)
            left.push_back(fs::relative(e.path(), site.served).generic_string());
    }
    return left;
}

}  // namespace kestrun::test
