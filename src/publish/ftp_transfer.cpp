// ftp_transfer.cpp -- TdmPublish: FTP connection, upload into mirrored folders, download and unpacking.
#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>

#include "base/manifest.h"
#include "base/text.h"
#include "base/utility.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/os.h"
#include "publish/dm_publish.h"
#include "publish/ftp_client.h"
#include "tools/zip_extract.h"

namespace kestrun {

namespace fs = std::filesystem;

namespace {

// A port given as text: decimal digits only, surrounding blanks allowed.
int PortFromText(const std::string& text) {
    size_t b = text.find_first_not_of(' ');
    size_t e = text.find_last_not_of(' ');
    std::string digits = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    int value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
        throw Error("'" + text + "' ist kein gültiger Integerwert");
    }
    return value;
}

}  // namespace

bool TdmPublish::FTPConnect(const std::string& Host, const std::string& Port, const std::string& User,
                          const std::string& Passwort) {
    if (IdFTP1->Connected()) IdFTP1->Disconnect();
    const int port = PortFromText(Port);
    IdFTP1->requireTls = fRequireFtpTls;
    IdFTP1->Connect(Host, port, User, Passwort);
    const bool connected = IdFTP1->Connected();
    if (connected) IdFTP1->TypeBinary();
    return connected;
}

bool TdmPublish::FTPDisConnect() {
    IdFTP1->Disconnect();
    return true;
}

bool TdmPublish::UploadFile(const std::string& masterFolder, const std::string& ftpRoot, const std::string& localFile,
                            const std::string& remoteName) {
    // The local file's folder below the master folder names the remote folder levels.
    auto slash = localFile.find_last_of("/\\");
    std::string folder = slash == std::string::npos ? std::string() : localFile.substr(0, slash + 1);
    if (folder.compare(0, masterFolder.size(), masterFolder) == 0) folder.erase(0, masterFolder.size());
    if (!folder.empty() && (folder[0] == '/' || folder[0] == '\\')) folder.erase(0, 1);

    // A folder this connection has already entered (the previous file's, as a rule) is neither
    // listed nor entered again: a publication of many files in few folders would spend most of
    // its time on listings otherwise.
    IdFTP1->ChangeDirFromHome(ftpRoot, true);
    size_t start = 0;
    while (start < folder.size()) {
        size_t end = folder.find_first_of("/\\", start);
        if (end == std::string::npos) end = folder.size();
        const std::string name = folder.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        if (IdFTP1->Entered(name)) {
            IdFTP1->ChangeDir(name, true);
            continue;
        }
        // Compared exactly: a folder of the same name in other letter case is another folder on
        // the server (and one the publisher refuses to publish beside it).
        bool exists = false;
        for (const auto& item : IdFTP1->List()) {
            if (!item.isDir || item.name.empty() || item.name == "." || item.name == "..") continue;
            if (item.name == name) exists = true;
        }
        if (!exists) IdFTP1->MakeDir(name);
        IdFTP1->ChangeDir(name);
    }
    // Right after another transfer, libcurl (7.88) at times waits a whole second before it opens
    // the next data connection; with a command in between it has not been seen to. The CWD also
    // confirms the folder once more.
    IdFTP1->ChangeDir(IdFTP1->CurrentDir());
    IdFTP1->Put(localFile, remoteName.empty() ? BareName(localFile) : remoteName);
    return true;
}

bool TdmPublish::DownloadFileViaFTP(const std::string& aRootPath, const std::string& aFTPRootPath,
                                  const std::string& aFile, const std::string& aTempFolder) {
    auto lastSep = aFile.find_last_of('\\');
    std::string folderPart = lastSep == std::string::npos ? std::string() : aFile.substr(0, lastSep);
    IdFTP1->ChangeDirFromHome(aFTPRootPath + TdmTools::ChangeBackslashToSlash(folderPart));

    const std::string bare = BareName(aFile);
    const std::string base = aTempFolder.empty() ? aRootPath : LocalPathOf(aRootPath, aTempFolder);
    const std::string target = LocalPathOf(base, aFile);
    std::error_code ec;

    if (aFile == "\\Update.inf") {
        if (!aTempFolder.empty()) {
            // A copy of the server's manifest: only a server that holds none at all gives false;
            // every other failure is the caller's error, since the copy decides what to upload.
            if (fs::create_directories(platform::PathFromUtf8(base), ec); ec)
                throw Error("Der Ordner " + base + " kann nicht angelegt werden: " + ec.message());
            if (fs::remove(platform::PathFromUtf8(target), ec); ec)
                throw Error("Die alte Kopie " + target + " kann nicht gelöscht werden: " + ec.message());
            try {
                IdFTP1->Get(bare, target);
            } catch (...) {
                const std::exception_ptr failure = std::current_exception();
                bool listed = true;
                try {
                    const auto items = IdFTP1->List();
                    listed = std::any_of(items.begin(), items.end(), [&](const TFtpListItem& i) { return i.name == bare; });
                } catch (...) {
                    // The listing cannot tell that the manifest is absent: the failure stands.
                }
                if (listed) std::rethrow_exception(failure);
                return false;
            }
        } else {
            fs::remove(platform::PathFromUtf8(target));
            IdFTP1->Get(bare, target);
        }
        return fs::exists(platform::PathFromUtf8(target), ec);
    }

    const std::string package = target + ".zip";
    fs::remove(platform::PathFromUtf8(package));
    fs::create_directories(platform::PathFromUtf8(target).parent_path());
    IdFTP1->Get(bare + ".zip", package);
    const std::string exe = platform::ExecutablePath();
    if (aTempFolder.empty() && bare == BareName(exe)) {
        // The running program cannot be replaced in place: it moves aside first.
        const std::string old = platform::Utf8FromPath(platform::PathFromUtf8(exe).replace_extension(".old"));
        fs::remove(platform::PathFromUtf8(old), ec);
        platform::RenameFile(exe, old);
    }
    UnZipFile(target);
    return fs::exists(platform::PathFromUtf8(target), ec);
}

bool TdmPublish::UnZipFile(const std::string& aFile) {
    const std::string package = aFile + ".zip";
    const std::string folder = platform::Utf8FromPath(platform::PathFromUtf8(aFile).parent_path());
    fs::create_directories(platform::PathFromUtf8(folder));
    ExtractArchive(package, folder);
    std::error_code ec;
    if (!fs::exists(platform::PathFromUtf8(aFile), ec)) return false;
    fs::remove(platform::PathFromUtf8(package), ec);
    return true;
}

}  // namespace kestrun
