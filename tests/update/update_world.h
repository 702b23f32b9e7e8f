// update_world.h -- a server tree behind an HTTPS primary and an HTTP secondary, and a client
// folder holding kestrun-cli, for the end-to-end tests of the update module.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http_fixture.h"
#include "nginx_fixture.h"
#include "test_support.h"

namespace kestrun::test {

// One file of the client installation as the publisher ships it.
struct ShippedFile {
    std::string rel;  // below the master folder, "/"-separated
    std::string content;
    bool deflate = true;  // else stored
    bool executable = false;
};

// Every regular file below a folder: "/"-separated relative path -> content; the check record
// of a client folder left aside.
using Tree = std::map<std::string, std::string>;
Tree Snapshot(const fs::path& folder);

std::string Md5Upper(const std::string& bytes);

// Bytes that compress poorly, different for each seed.
std::string Filler(std::size_t n, unsigned seed);

// Writes a one-entry ZIP archive with libzip.
void WritePackage(const fs::path& zip, const std::string& entryName, const std::string& content, bool deflate,
                  bool executable);
// Writes a ZIP archive of these entries (name, content), deflated.
void WriteArchive(const fs::path& zip, const std::vector<std::pair<std::string, std::string>>& entries);

class UpdateWorld {
public:
    static constexpr const char* kUrlPart = "demo";
    static constexpr const char* kClientProgram = "client.sh";

    UpdateWorld();

    // Lays out the master tree, one package per file and "Update.inf" (CR LF, upper-case MD5)
    // at the server root, replacing what was there.
    void Publish(const std::vector<ShippedFile>& files);
    // Replaces the served manifest with these lines (each gets CR LF).
    void ServeManifest(const std::vector<std::string>& lines);

    fs::path ServerRoot() const;                           // the folder behind the base
    std::string UrlPath(const std::string& rel) const;     // "/NOLK/demo/Update/" + rel
    std::vector<std::string> PackageRequests() const;      // ".zip" paths both servers saw, in order
    void ClearRequests();

    // "Kestrun.ini" of the client folder; `extra` lines are added to section "Tovenhall".
    void WriteConfig(const std::vector<std::string>& extra = {});
    ProcessResult Run(const std::vector<std::string>& args, const ProcessOptions& more = {}) const;
    ProcessOptions Options() const;

    TempDir dir;
    fs::path www, master, client;
    std::unique_ptr<TestHttpServer> primary, secondary;
    std::string manifest;  // the bytes of the served "Update.inf"
};

// The update world's tree, served by nginx instead of the python servers: the client's primary
// is nginx's HTTPS server (HTTP/2 when `http2`), its secondary nginx's plain HTTP server.
struct NginxWorld {
    explicit NginxWorld(bool http2 = false);

    void Config(const std::vector<std::string>& extra = {});
    ProcessResult Update();  // kestrun-cli update --no-start, with the log cleared first
    // The requests since the last Update whose path ends with `suffix`.
    std::vector<TestNginx::Entry> Requests(const std::string& suffix) const;
    std::string State() const;  // the stored validators, "" when there are none

    UpdateWorld w;
    TestNginx nginx;
    const std::string manifestPath = "/NOLK/demo/Update/Update.inf";
};

}  // namespace kestrun::test
