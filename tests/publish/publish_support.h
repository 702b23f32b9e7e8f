// publish_support.h -- helpers shared by the publishing tests: a module with a log, package inspection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "ftp_fixture.h"
#include "http_fixture.h"
#include "platform/console_handover.h"
#include "publish/dm_publish.h"
#include "test_support.h"
#include "vsftpd_fixture.h"

namespace kestrun::test {

std::string RandomBytes(size_t n, unsigned seed);

// The text of what f throws, or "" when it returns.
std::string ErrorOf(const std::function<void()>& f);

// Both halves of the toolkit on this thread with its log events collected as "text|FileNo|FileCount".
struct LoggedTools {
    std::ostringstream messages;
    platform::ConsoleHandover ui{messages};
    TdmTools tools;
    TdmPublish publish{tools};
    std::vector<std::string> log;
    LoggedTools();
};

// A package as its readers see it: python's zipfile for the one entry, unzip -t for the archive.
struct ZipView {
    std::string name;
    int method = -1;  // 0 stored, 8 deflated
    bool utf8Flag = false;
    unsigned mode = 0;
    std::string content;
    bool unzipOk = false;
};
ZipView InspectPackage(const std::string& zip);

// Every regular file below a folder: "/"-separated relative path -> size, content hash, mode bits.
using Files = std::map<std::string, std::tuple<size_t, size_t, fs::perms>>;
Files Snapshot(const fs::path& folder);

// Where a publication goes, as the publisher and a web server see it: the FTP login, the FTP
// root of the publication ("/NOLK/demo/Update" below the web servers' "/", made empty), the
// folder the web servers publish as "/", and that FTP root as a local folder.
struct FtpSite {
    std::string port, user, password;
    std::string root;
    fs::path served;
    fs::path folder;
    static FtpSite Of(const TestFtpServer& ftp);
    static FtpSite Of(TestVsftpd& ftp);
};

// Regular files below a folder: "/"-separated relative path -> content.
using FileMap = std::map<std::string, std::string>;
FileMap FilesBelow(const fs::path& folder);
// The paths in which two file maps differ, for a failure's message.
std::string Difference(const FileMap& got, const FileMap& want);

// A master folder, kestrun-publish aimed at a site, and fresh clients (kestrun-cli) that update
// from an HTTPS primary and an HTTP secondary server publishing the site's folder.
class ClientWorld {
public:
    explicit ClientWorld(FtpSite site);

    std::vector<std::string> PublishArgs(bool full, const std::vector<std::string>& extra = {}) const;
    ProcessOptions PublishOptions() const;  // the password, TMPDIR = tmp
    ProcessResult TryPublish(bool full, const std::vector<std::string>& extra = {}) const;
    // The publisher in-process against the site; returns the error text or "".
    std::string PublishWith(LoggedTools& t, bool full) const;

    // A new client folder updated once; what it holds besides the updater's own files.
    ProcessResult UpdateNewClient(FileMap* installed = nullptr, const std::vector<std::string>& config = {});
    ProcessResult Update(const fs::path& client) const;
    fs::path NewClient(const std::vector<std::string>& config = {});

    // The publisher's own files on the server (".kestrun-*"), wherever they lie.
    std::vector<std::string> LeftOnServer() const;

    TempDir dir;
    fs::path master;
    fs::path tmp;  // the publisher's TMPDIR
    FtpSite site;
    TestHttpServer primary, secondary;
    int clients = 0;
};

}  // namespace kestrun::test
