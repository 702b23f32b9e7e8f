// publish.cpp -- TdmPublish: publishing an update by FTP, in full or incrementally.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/manifest.h"
#include "base/ordered_pool.h"
#include "base/text.h"
#include "base/utility.h"
#include "platform/error.h"
#include "platform/file.h"
#include "publish/dm_publish.h"
#include "publish/ftp_client.h"
#include "tools/http_client.h"
#include "publish/package_packer.h"
#include "publish/signing.h"
#include "tools/zip_extract.h"

namespace kestrun {

namespace fs = std::filesystem;

namespace {

// The delete address removes part of the old publication per request and answers with blanks
// once nothing is left; the cap ends a publication whose server never says so.
constexpr int kMaxDeleteRequests = 10;

// Random names for the package folder tried before giving up: a clash is already rare.
constexpr int kPackageFolderAttempts = 100;

// Folder part of a manifest path without its trailing "\" ("" for a file directly below the root).
std::string FolderOf(const std::string& rel) {
    auto pos = rel.find_last_of('\\');
    return pos == std::string::npos ? std::string() : rel.substr(0, pos);
}

// A path of the server's manifest that would lead out of the FTP root or the master folder.
bool LeavesRoot(const std::string& rel) {
    size_t start = 0;
    while (start <= rel.size()) {
        size_t end = rel.find_first_of("\\/", start);
        if (end == std::string::npos) end = rel.size();
        if (rel.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

std::string Progress(const char* what, std::int32_t no, std::int32_t count, const std::string& name) {
    return std::string(what) + " " + std::to_string(no) + " von " + std::to_string(count) + "  " + name;
}

// Writes bytes through a fresh temporary file beside `path` and a rename: no failure leaves a
// half-written file at `path`, and no file of the user's (or a link) is ever written through.
void WriteWhole(const std::string& path, const std::string& bytes) {
    StagedFile staged(platform::Utf8FromPath(platform::PathFromUtf8(path).parent_path()), ".tmp", path);
    staged.Write(bytes.data(), bytes.size());
    staged.Close();
    staged.CommitAs(path);
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
    if (!in) throw Error("Datei " + path + " kann nicht gelesen werden");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::int32_t> EveryIndex(const std::vector<std::string>& fileList) {
    std::vector<std::int32_t> all(fileList.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::int32_t>(i);
    return all;
}

// A fresh folder outside the master folder for this publication's packages.
std::string MakePackageFolder() {
    std::random_device rd;
    for (int attempt = 0; attempt < kPackageFolderAttempts; ++attempt) {
        auto candidate = fs::temp_directory_path() / platform::PathFromUtf8("kestrun-publish-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) return platform::Utf8FromPath(candidate);
    }
    throw Error("Kein temporärer Ordner für die Pakete anlegbar in " +
                platform::Utf8FromPath(fs::temp_directory_path()));
}

}  // namespace

void TdmPublish::CreateUpdate(const std::string& MasterPath, const std::string& URLDeleteRecursive,
                            const std::string& FTPRoot, const std::string& FTPHost, const std::string& FTPPort,
                            const std::string& FTPUser, const std::string& FTPPasswort, bool FullUpdate) {
    FeffectiveTransferedFilesCount = 0;
    FFilesCount = 0;
    const std::string master = TdmTools::RemoveLastDelimiter(MasterPath, '/');
    const std::string ftpRoot = TdmTools::AddLastDelimiter(FTPRoot, '/');
    std::vector<std::string> fileList;

    auto closing = [&] {
        // The packs still running stop before their folder goes.
        packer_.reset();
        if (!packageFolder_.empty()) {
            std::error_code ec;
            fs::remove_all(platform::PathFromUtf8(packageFolder_), ec);
            packageFolder_.clear();
        }
        tools_.LogEvent("Fertig! Effektiv übertragen " + std::to_string(FeffectiveTransferedFilesCount) + " von " +
                     std::to_string(FFilesCount),
                 FFilesCount, FFilesCount);
    };

    try {
        std::error_code ec;
        fs::remove(platform::PathFromUtf8(master + "/Update.inf"), ec);  // the manifest never lists itself
        if (BuildFileList(master, fileList)) {
            FFilesCount = static_cast<std::int32_t>(fileList.size());
            packageFolder_ = MakePackageFolder();
            if (FullUpdate) {
                // Packing starts at once: it runs while the server deletes and the login goes on.
                StartPacking(fileList, EveryIndex(fileList), master);
                DeleteRemoteTarget(URLDeleteRecursive, kMaxDeleteRequests);
            }
            if (FTPConnect(FTPHost, FTPPort, FTPUser, FTPPasswort)) {
                if (FullUpdate) UploadAllFiles(fileList, master, ftpRoot);
                else UploadChangedFiles(fileList, master, ftpRoot);
                UploadManifest(fileList, master, ftpRoot);
            }
        }
    } catch (...) {
        closing();
        throw;
    }
    closing();
}

void TdmPublish::DeleteRemoteTarget(const std::string& address, int maximum) {
    tools_.LogEvent("lösche FTP Target", 0, 0);
    for (int i = 0; i < maximum; ++i) {
        std::string answer;
        try {
            TDisconnectGuard connection(*tools_.IdHTTP1);
            answer = tools_.IdHTTP1->Get(address, kMaxAnswerBytes);
        } catch (const std::exception&) {
            // A status line alone does not tell which step of the publication failed.
            std::throw_with_nested(Error("Löschauftrag an " + address + " fehlgeschlagen"));
        }
        // The endpoint answers with nothing but blanks once nothing is left to delete.
        const bool empty = std::all_of(answer.begin(), answer.end(),
                                       [](char c) { return static_cast<unsigned char>(c) <= 32; });
        if (empty) break;
    }
}

void TdmPublish::StartPacking(const std::vector<std::string>& fileList, const std::vector<std::int32_t>& indices,
                            const std::string& masterFolder) {
    packer_.reset();
    if (packageFolder_.empty()) packageFolder_ = MakePackageFolder();
    std::vector<PackRequest> requests;
    requests.reserve(indices.size());
    for (std::int32_t i : indices) {
        const std::vector<std::string> fields = SplitFields(fileList[static_cast<size_t>(i)], 0);
        if (fields.empty() || fields[0] == "\\Update.inf") continue;  // the manifest goes plain
        PackRequest r;
        r.file = LocalPathOf(masterFolder, fields[0]);
        r.packageFolder = LocalPathOf(packageFolder_, FolderOf(fields[0]));
        r.bytes = fields.size() > 2 ? std::strtoull(fields[2].c_str(), nullptr, 10) : 0;
        r.index = i;
        requests.push_back(std::move(r));
    }
    packer_ = std::make_unique<TPackagePacker>(*this, std::move(requests), OrderedPool::DefaultWorkers());
}

void TdmPublish::UploadAllFiles(const std::vector<std::string>& fileList, const std::string& masterFolder,
                              const std::string& ftpRoot) {
    if (fileList.empty() || !IdFTP1->Connected()) return;
    try {
        if (!packer_) StartPacking(fileList, EveryIndex(fileList), masterFolder);
        for (size_t i = 0; i < fileList.size(); ++i) {
            const std::string& line = fileList[i];
            PublishFile(static_cast<std::int32_t>(i), line.substr(0, line.find(';')), masterFolder, ftpRoot);
        }
        packer_.reset();
    } catch (...) {
        packer_.reset();
        FTPDisConnect();
        throw;
    }
}

void TdmPublish::UploadChangedFiles(const std::vector<std::string>& fileList, const std::string& masterFolder,
                                  const std::string& ftpRoot) {
    bool serverHasManifest = false;
    try {
        serverHasManifest = DownloadFileViaFTP(masterFolder, ftpRoot, "\\Update.inf", "\\..\\temp");
    } catch (...) {
        // Without the server's manifest nothing can be compared: uploading only the new manifest
        // would leave the server claiming files it does not hold.
        std::throw_with_nested(Error("Das Update.inf des Servers (" + ftpRoot +
                                     "Update.inf) kann nicht geholt werden; es wurde nichts hochgeladen"));
    }
    // A server without any manifest (a new FTP root): every file counts as new.
    std::vector<std::string> serverLines;
    if (serverHasManifest) {
        const std::string copy = LocalPathOf(masterFolder, "\\..\\temp\\Update.inf");
        serverLines = SplitManifestLines(text::DecodeUtf8OrCp1252(ReadWhole(copy)));
    }
    const auto serverCount = static_cast<std::int32_t>(serverLines.size());

    // New and changed files (sizes are not compared) start packing while the removed ones go.
    std::vector<std::int32_t> changed;
    for (size_t i = 0; i < fileList.size(); ++i) {
        const std::vector<std::string> fields = SplitFields(fileList[i], 0);
        if (fields.empty()) continue;
        const std::string md5 = fields.size() > 1 ? fields[1] : std::string();
        if (md5 != CounterpartMD5(serverLines, fields[0])) changed.push_back(static_cast<std::int32_t>(i));
    }
    StartPacking(fileList, changed, masterFolder);
    try {
        // Packages of files that have left the master folder.
        for (size_t i = 0; i < serverLines.size(); ++i) {
            const std::vector<std::string> fields = SplitFields(serverLines[i], 0);
            if (fields.empty() || fields[0].empty()) continue;
            const std::string& rel = fields[0];
            if (LeavesRoot(rel)) {
                tools_.LogEvent("Zeile des Server-Manifests übersprungen, der Pfad verlässt das FTP-Verzeichnis: " + rel,
                         static_cast<std::int32_t>(i), serverCount);
                continue;
            }
            std::error_code ec;
            if (fs::is_regular_file(platform::PathFromUtf8(LocalPathOf(masterFolder, rel)), ec)) continue;
            const std::string folder = FolderOf(rel);
            IdFTP1->ChangeDirFromHome(TdmTools::AddLastDelimiter(ftpRoot, '/') +
                                      TdmTools::RemoveFirstDelimiter(TdmTools::ChangeBackslashToSlash(folder), '/'));
            const std::string bare = BareName(rel);
            // Only the manifest itself, at the root and spelled exactly so, lies on the server plain.
            IdFTP1->Delete(rel == "\\Update.inf" ? bare : bare + ".zip");
        }

        // Packages of new and changed files, in list order.
        for (std::int32_t i : changed) {
            PublishFile(i, SplitFields(fileList[static_cast<size_t>(i)], 0)[0], masterFolder, ftpRoot);
        }
    } catch (...) {
        packer_.reset();
        throw;
    }
    packer_.reset();
}

bool TdmPublish::PublishFile(std::int32_t i, const std::string& relPath, const std::string& masterFolder,
                           const std::string& ftpRoot) {
    if (!IdFTP1->Connected()) return false;
    tools_.LogEvent(Progress("Zip", i + 1, FFilesCount, relPath), i, FFilesCount);

    // Only the manifest itself goes plain; "\\UPDATE.INF" and the like are files like any other,
    // which the client fetches as packages.
    const bool isManifest = relPath == "\\Update.inf";
    std::string uploadRoot = masterFolder;
    std::string upload;
    if (isManifest) {
        upload = LocalPathOf(masterFolder, relPath);
    } else {
        // Packages mirror the master folder's tree in the package folder, so that the remote
        // folder follows from the package's place as it would from the file's.
        if (packageFolder_.empty()) packageFolder_ = MakePackageFolder();
        uploadRoot = packageFolder_;
        upload = packer_ && packer_->Holds(i)
                     ? packer_->Take(i)
                     : ZipFile(LocalPathOf(masterFolder, relPath), LocalPathOf(packageFolder_, FolderOf(relPath)));
        if (upload.empty()) throw Error("Paket für " + LocalPathOf(masterFolder, relPath) + " wurde nicht geschrieben");
    }

    tools_.LogEvent(Progress("Upload", i + 1, FFilesCount, relPath), i, FFilesCount);
    const bool done = UploadFile(uploadRoot, ftpRoot, upload);
    if (done) {
        ++FeffectiveTransferedFilesCount;
        if (!isManifest) {
            std::error_code ec;
            fs::remove(platform::PathFromUtf8(upload), ec);
        }
    }
    return done;
}

void TdmPublish::UploadManifest(const std::vector<std::string>& fileList, const std::string& masterFolder,
                              const std::string& ftpRoot) {
    try {
        const std::string manifest = masterFolder + "/Update.inf";
        std::string bytes;
        for (const auto& line : fileList) bytes += line + "\r\n";
        WriteWhole(manifest, bytes);
        // Before the manifest: a client never sees a manifest without its signature.
        if (fSigningKey) UploadSignature(bytes, ftpRoot);
        IdFTP1->ChangeDirFromHome(ftpRoot);
        IdFTP1->Put(manifest, "Update.inf");

        std::error_code ec;
        const std::string md5 =
            fs::exists(platform::PathFromUtf8(manifest), ec) ? tools_.GetMD5HashFromFile(manifest) : std::string();
        // Like the packages, the checksum file stays out of the master folder.
        const std::string md5File = (packageFolder_.empty() ? masterFolder : packageFolder_) + "/update.md5";
        WriteWhole(md5File, md5.empty() ? std::string() : md5 + "\r\n");
        IdFTP1->ChangeDirFromHome(ftpRoot);
        IdFTP1->ChangeDirUp();
        IdFTP1->Put(md5File, "update.md5");
        fs::remove(platform::PathFromUtf8(md5File), ec);
    } catch (...) {
        if (IdFTP1->Connected()) FTPDisConnect();
        throw;
    }
    if (IdFTP1->Connected()) FTPDisConnect();
}

void TdmPublish::UploadSignature(const std::string& manifestBytes, const std::string& ftpRoot) {
    const std::string folder = packageFolder_.empty() ? MakePackageFolder() : packageFolder_;
    if (packageFolder_.empty()) packageFolder_ = folder;
    const std::string local = folder + "/" + kSignatureFileName;

    // Clients refuse a number below the one they accepted last: never go below the server's.
    std::uint64_t previous = 0;
    IdFTP1->ChangeDirFromHome(ftpRoot);
    bool onServer = false;
    for (const auto& item : IdFTP1->List())
        if (item.name == kSignatureFileName) onServer = true;
    if (onServer) {
        try {
            IdFTP1->Get(kSignatureFileName, local);
            previous = ReadSignatureFile(ReadWhole(local)).sequence;
        } catch (...) {
            std::throw_with_nested(Error("Die Signatur des Servers (" + ftpRoot + kSignatureFileName +
                                         ") kann nicht gelesen werden; es wurde kein Update.inf hochgeladen"));
        }
    }
    if (previous == UINT64_MAX) throw Error("Die Folgenummer der Signatur des Servers ist am Ende ihres Bereichs");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::uint64_t sequence = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)),
                                                           previous + 1);
    WriteWhole(local, fSigningKey->SignatureFileFor(manifestBytes, sequence));
    IdFTP1->ChangeDirFromHome(ftpRoot);
    IdFTP1->Put(local, kSignatureFileName);
    std::error_code ec;
    fs::remove(platform::PathFromUtf8(local), ec);
}

}  // namespace kestrun
