// update_world.cpp -- the end-to-end fixture: server tree, packages, servers and client folder.
#include "update_world.h"

#include "base/manifest.h"

#include <openssl/evp.h>
#include <zip.h>

#include "platform/file.h"

#include <algorithm>
#include <stdexcept>

namespace kestrun::test {

// Walks the folder recursively and keeps only regular files, so empty folders leave no trace: two
// trees compare equal when their files and bytes match, whatever folders exist.
Tree Snapshot(const fs::path& folder) {
    Tree tree;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string rel = Utf8Generic(fs::relative(e.path(), folder));
        // The check record changes whenever a run learns a file's facts; check_record_test looks at it.
        if (e.is_regular_file() && rel != kCheckRecordName) tree[rel] = ReadFile(e.path());
    }
    return tree;
}

// Byte k is (k*131 + seed*7 + k/128) mod 256, so for seed 1 the bytes start 7, 138, 13. The k/128
// term shifts the pattern every 128 bytes, so bytes 256 apart differ by 2 instead of repeating.
std::string Filler(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t k = 0; k < n; ++k) s[k] = static_cast<char>((k * 131 + seed * 7 + (k >> 7)) & 0xFF);
    return s;
}

// Hashes with OpenSSL's one-shot EVP_Digest and writes each digest byte as two upper-case hex
// digits, high half first: a byte 0x3F becomes "3F", so an MD5 gives 32 characters. A failing
// digest throws rather than returning a short string.
std::string Md5Upper(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr)) throw std::runtime_error("md5");
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned int k = 0; k < len; ++k) {
        out += hex[digest[k] >> 4];
        out += hex[digest[k] & 15];
    }
    return out;
}

void WritePackage(const fs::path& zip, const std::string& entryName, const std::string& content, bool deflate,
                  bool executable) {
    fs::create_directories(zip.parent_path());
    int error = 0;
    // ZIP_TRUNCATE empties an existing archive at that path, so republishing replaces the package
    // instead of adding a second entry.
    zip_t* za = zip_open(platform::Utf8FromPath(zip).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!za) throw std::runtime_error("zip_open " + zip.string());
    // With freep 0, libzip neither copies nor frees the buffer, so `content` must stay alive until
    // zip_close below, which is where the data is read.
    zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
    zip_int64_t idx = src ? zip_file_add(za, entryName.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) {
        if (src) zip_source_free(src);
        zip_discard(za);
        throw std::runtime_error("zip_file_add " + entryName);
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    // The upper 16 bits of a Unix-made entry's external attributes hold st_mode: 0100755 is a
    // regular file with rwxr-xr-x, and 0100644 is one with rw-r--r--.
    const zip_uint32_t mode = (executable ? 0100755u : 0100644u) << 16;
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, mode);
    if (zip_close(za) != 0) {
        zip_discard(za);
        throw std::runtime_error("zip_close " + zip.string());
    }
}

void WriteArchive(const fs::path& zip, const std::vector<std::pair<std::string, std::string>>& entries) {
    fs::create_directories(zip.parent_path());
    int error = 0;
    zip_t* za = zip_open(platform::Utf8FromPath(zip).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!za) throw std::runtime_error("zip_open " + zip.string());
    for (const auto& [name, content] : entries) {
        zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
        if (!src || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
            if (src) zip_source_free(src);
            zip_discard(za);
            throw std::runtime_error("zip_file_add " + name);
        }
    }
    if (zip_close(za) != 0) {
        zip_discard(za);
        throw std::runtime_error("zip_close " + zip.string());
    }
}

// www, master and client are built from `dir`, which the class declares before them. The two
// servers share the www root and differ only in their first option. WriteConfig comes last because
// it needs both servers' host:port.
UpdateWorld::UpdateWorld() : www(dir / "www"), master(dir / "master"), client(dir / "client") {
    fs::create_directories(ServerRoot());
    fs::create_directories(client);
    primary = std::make_unique<TestHttpServer>(TestHttpServer::Options{www.string(), true, false, ""});
    secondary = std::make_unique<TestHttpServer>(TestHttpServer::Options{www.string(), false, false, ""});
    fs::copy_file(KESTRUN_CLI_PATH, client / "kestrun-cli");
    WriteConfig();
}

// The disk layout mirrors the URL: ServerRoot and UrlPath both end in NOLK/demo/Update, so a file
// written below ServerRoot under a relative path is asked for at UrlPath of that path.
fs::path UpdateWorld::ServerRoot() const { return www / "NOLK" / kUrlPart / "Update"; }

std::string UpdateWorld::UrlPath(const std::string& rel) const {
    return std::string("/NOLK/") + kUrlPart + "/Update/" + rel;
}

// Wipes master and server root first, so files from an earlier Publish vanish. For rel "sub
// dir/b.txt" with content "b", it writes master/sub dir/b.txt, the package ServerRoot/sub
// dir/b.txt.zip with the single entry "b.txt", and the manifest line "\sub dir\b.txt;<MD5>;1"
// ending in CR LF.
void UpdateWorld::Publish(const std::vector<ShippedFile>& files) {
    fs::remove_all(master);
    fs::remove_all(ServerRoot());
    fs::create_directories(ServerRoot());
    manifest.clear();
    for (const auto& f : files) {
        WriteFile(master / U8(f.rel), f.content);
        if (f.executable) fs::permissions(master / U8(f.rel), fs::perms(0755));
        std::string bare = Utf8Generic(U8(f.rel).filename());
        WritePackage(ServerRoot() / U8(f.rel + ".zip"), bare, f.content, f.deflate, f.executable);
        std::string relBackslash = "\\" + f.rel;
        for (auto& c : relBackslash)
            if (c == '/') c = '\\';
        manifest += relBackslash + ";" + Md5Upper(f.content) + ";" + std::to_string(f.content.size()) + "\r\n";
    }
    WriteFile(ServerRoot() / "Update.inf", manifest);
}

// Only the manifest changes: packages and master stay, so tests can serve lines that disagree with
// the files on the server.
void UpdateWorld::ServeManifest(const std::vector<std::string>& lines) {
    manifest.clear();
    for (const auto& l : lines) manifest += l + "\r\n";
    WriteFile(ServerRoot() / "Update.inf", manifest);
}

// The primary's requests come first, then the secondary's, each in its server's order. The length
// check keeps a bare ".zip" out.
std::vector<std::string> UpdateWorld::PackageRequests() const {
    std::vector<std::string> out;
    for (const auto* server : {primary.get(), secondary.get()}) {
        for (const auto& p : server->Requests())
            if (p.size() > 4 && p.compare(p.size() - 4, 4, ".zip") == 0) out.push_back(p);
    }
    return out;
}

void UpdateWorld::ClearRequests() {
    primary->ClearRequests();
    secondary->ClearRequests();
}

// Every line ends in CR LF: URL part, primary as FTPHost, secondary as FTPHost2 and the test CA.
// The extras follow the defaults in the order given.
void UpdateWorld::WriteConfig(const std::vector<std::string>& extra) {
    std::string ini = "[Tovenhall]\r\n";
    ini += std::string("UpdateUrlPart=") + kUrlPart + "\r\n";
    ini += "FTPHost=" + primary->hostPort() + "\r\n";
    ini += "FTPHost2=" + secondary->hostPort() + "\r\n";
    ini += "CAFile=" + TestPki::Get().caFile + "\r\n";
    // An extra "PrgFileName=" names another client program instead.
    if (std::none_of(extra.begin(), extra.end(), [](const std::string& l) { return l.rfind("PrgFileName=", 0) == 0; }))
        ini += std::string("PrgFileName=") + kClientProgram + "\r\n";
    for (const auto& l : extra) ini += l + "\r\n";
    WriteFile(client / "Kestrun.ini", ini);
}

// The working folder is the temp root, not the client folder, and each run gets 60 seconds. Proxy
// variables are removed as well, and KESTRUN_CHECK_HOST points the connectivity check at the
// secondary.
ProcessOptions UpdateWorld::Options() const {
    ProcessOptions opts;
    opts.cwd = dir.str();
    // No display: the development environment never counts as running here.
    opts.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"};
    opts.env["LC_ALL"] = "C.UTF-8";
    opts.env["KESTRUN_CHECK_HOST"] = secondary->hostPort();
    opts.timeout = std::chrono::seconds(60);
    return opts;
}

// Only the env entries of `more` are used, each overriding the default of the same name. argv[0]
// is the copy of the CLI in the client folder.
ProcessResult UpdateWorld::Run(const std::vector<std::string>& args, const ProcessOptions& more) const {
    ProcessOptions opts = Options();
    for (const auto& [k, v] : more.env) opts.env[k] = v;
    std::vector<std::string> argv{(client / "kestrun-cli").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, opts);
}

// The lambda reads w.www while nginx is still being built. This works because w is declared before
// nginx, so the UpdateWorld and its folders already exist.
NginxWorld::NginxWorld(bool http2) : nginx([this, http2] {
    TestNginx::Options o;
    o.root = w.www.string();
    o.http2 = http2;
    return o;
}()) {}

// Writes the same keys as UpdateWorld::WriteConfig, but with nginx's HTTPS port as FTPHost and its
// plain HTTP port as FTPHost2, overwriting the ini the UpdateWorld wrote.
void NginxWorld::Config(const std::vector<std::string>& extra) {
    std::string ini = "[Tovenhall]\r\nUpdateUrlPart=demo\r\n";
    ini += "FTPHost=" + nginx.httpsHostPort() + "\r\nFTPHost2=" + nginx.httpHostPort() + "\r\n";
    ini += "CAFile=" + TestPki::Get().caFile + "\r\nPrgFileName=client.sh\r\n";
    for (const auto& l : extra) ini += l + "\r\n";
    WriteFile(w.client / "Kestrun.ini", ini);
}

ProcessResult NginxWorld::Update() {
    nginx.ClearLog();
    return w.Run({"update", "--no-start"});
}

// Keeps the log entries whose URI ends with `suffix`: manifestPath selects the manifest fetches,
// and an empty suffix keeps every entry.
std::vector<TestNginx::Entry> NginxWorld::Requests(const std::string& suffix) const {
    std::vector<TestNginx::Entry> out;
    for (const auto& e : nginx.Log())
        if (e.uri.size() >= suffix.size() && e.uri.compare(e.uri.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(e);
    return out;
}

std::string NginxWorld::State() const {
    const fs::path p = w.client / kManifestStateName;
    return fs::exists(p) ? ReadFile(p) : "";
}

}  // namespace kestrun::test
