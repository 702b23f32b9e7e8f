// publish.cpp -- TdmPublish: publishing an update by FTP, in full or incrementally. Every file goes
// up under a hidden temporary name; only when all are up do they take their places, the manifest
// last, so a publication that fails or is stopped leaves clients the release they had.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "base/manifest.h"
#include "base/ordered_pool.h"
#include "base/text.h"
#include "base/utility.h"
#include "platform/error.h"
#include "platform/file.h"
#include "publish/dm_publish.h"
#include "publish/ftp_client.h"
#include "publish/package_packer.h"
#include "publish/remote_stage.h"
#include "publish/signing.h"
#include "publish/zip_writer.h"
#include "tools/http_client.h"
#include "tools/zip_extract.h"

namespace kestrun {

namespace fs = std::filesystem;

namespace {

// The delete address removes part of the old publication per request and answers with blanks
// once nothing is left; the cap ends a publication whose server never says so.
constexpr int kMaxDeleteRequests = 10;

// Random names for the package folder tried before giving up: a clash is already rare.
constexpr int kPackageFolderAttempts = 100;

// A server that keeps a manifest's time in whole seconds needs the new one a second later.
constexpr int kManifestTimeAttempts = 3;
// How much of the delete address's answer an error quotes.
constexpr std::size_t kQuotedAnswerBytes = 200;

// Folder part of a manifest path without its trailing "\" ("" for a file directly below the root).
std::string FolderOf(const std::string& rel) {
    auto pos = rel.find_last_of('\\');
    return pos == std::string::npos ? std::string() : rel.substr(0, pos);
}

// A manifest path's folder as the remote stage names it: "a/b" for "\a\b\c.txt", "" at the root.
std::string RemoteFolderOf(const std::string& rel) {
    std::string folder = TdmTools::ChangeBackslashToSlash(FolderOf(rel));
    return TdmTools::RemoveFirstDelimiter(folder, '/');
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

// The answer of the delete address as an error quotes it: one line, not too long.
std::string Quoted(const std::string& answer) {
    std::string out;
    for (char c : answer.substr(0, kQuotedAnswerBytes)) out += static_cast<unsigned char>(c) < 32 ? ' ' : c;
    const auto b = out.find_first_not_of(' ');
    const auto e = out.find_last_not_of(' ');
    out = b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
    return "\"" + out + "\"" + (answer.size() > kQuotedAnswerBytes ? " ..." : "");
}

}  // namespace

bool TdmPublish::StopRequested() const {
    if (!CancelRequests || committing_) return false;
    return CancelRequests() > cancelsHandled_;
}

void TdmPublish::ResetPublication() {
    fileList_ = nullptr;
    serverLines_.clear();
    serverMd5_.clear();
    oldManifestTime_.clear();
    previousSequence_ = 0;
    oldSignature_.reset();
    stage_.reset();
    itemOf_.clear();
    fileOfItem_.clear();
    packedLines_.clear();
    serverCleared_ = false;
    inForce_ = false;
    committing_ = false;
    cancelsHandled_ = 0;
}

void TdmPublish::CreateUpdate(const std::string& MasterPath, const std::string& URLDeleteRecursive,
                            const std::string& FTPRoot, const std::string& FTPHost, const std::string& FTPPort,
                            const std::string& FTPUser, const std::string& FTPPasswort, bool FullUpdate) {
    FeffectiveTransferedFilesCount = 0;
    FFilesCount = 0;
    ResetPublication();
    const std::string master = TdmTools::RemoveLastDelimiter(MasterPath, '/');
    const std::string ftpRoot = TdmTools::AddLastDelimiter(FTPRoot, '/');
    std::vector<std::string> fileList;
    fileList_ = &fileList;
    IdFTP1->isCancelled = [this] { return StopRequested(); };

    auto closing = [&] {
        // The packs still running stop before their folder goes.
        packer_.reset();
        if (!packageFolder_.empty()) {
            std::error_code ec;
            fs::remove_all(platform::PathFromUtf8(packageFolder_), ec);
            packageFolder_.clear();
        }
        fileList_ = nullptr;
        stage_.reset();
    };
    auto connect = [&] {
        if (!FTPConnect(FTPHost, FTPPort, FTPUser, FTPPasswort))
            throw Error("Keine Verbindung zum FTP-Server " + FTPHost + ":" + FTPPort);
    };

    try {
        std::error_code ec;
        fs::remove(platform::PathFromUtf8(master + "/Update.inf"), ec);  // the manifest never lists itself
        // A full publication packs every file anyway and takes each line from its package.
        if (!BuildFileList(master, fileList, !FullUpdate)) {
            // A missing mount or a wrong folder must not look like a publication.
            throw Error("Der Master-Ordner " + master +
                        " enthält keine Datei, die veröffentlicht wird (versteckte Einträge und \"Thumbs.db\" "
                        "zählen nicht); es wurde nichts hochgeladen");
        }
        FFilesCount = static_cast<std::int32_t>(fileList.size());
        packageFolder_ = MakePackageFolder();
        if (FullUpdate) {
            // Packing starts at once: it runs while the server is read, cleared and logged into.
            StartPacking(fileList, EveryIndex(fileList), master);
            // What the delete address removes is read before it is asked: the manifest's time
            // and the signature's sequence number, which must go on growing.
            connect();
            ReadServerState(master, ftpRoot, true);
            FTPDisConnect();
            serverCleared_ = true;
            DeleteRemoteTarget(URLDeleteRecursive, kMaxDeleteRequests);
        }
        connect();
        if (FullUpdate) UploadAllFiles(fileList, master, ftpRoot);
        else UploadChangedFiles(fileList, master, ftpRoot);
        UploadManifest(fileList, master, ftpRoot);
    } catch (...) {
        // Once the new manifest is in force, a failure is what it is, whatever was asked.
        const bool cancelled = !inForce_ && CancelRequests && CancelRequests() > 0;
        // Cleaning up stops only at a further request.
        cancelsHandled_ = CancelRequests ? CancelRequests() : 0;
        committing_ = false;
        packer_.reset();
        std::string left;
        if (stage_) {
            left = stage_->Abandon();
            if (!left.empty())
                tools_.LogEvent("Temporäre Dateien auf dem Server bleiben, die nächste Veröffentlichung entfernt sie: " +
                                    left,
                                0, 0);
        }
        FTPDisConnect();
        closing();
        if (!cancelled) throw;
        const std::string shown =
            serverCleared_ ? "Nach dem Löschauftrag finden Clients womöglich kein Update, bis eine "
                             "Veröffentlichung vollständig ist."
                           : "Der Server zeigt weiter das bisherige Update.";
        const std::string leftover = left.empty() ? " Die temporären Dateien sind entfernt."
                                                  : " Temporäre Dateien bleiben auf dem Server, die nächste "
                                                    "Veröffentlichung entfernt sie.";
        std::throw_with_nested(Error("Die Veröffentlichung wurde abgebrochen. " + shown + leftover));
    }
    closing();
    tools_.LogEvent("Fertig! Effektiv übertragen " + std::to_string(FeffectiveTransferedFilesCount) + " von " +
                        std::to_string(FFilesCount),
                    FFilesCount, FFilesCount);
}

void TdmPublish::ReadServerState(const std::string& masterFolder, const std::string& ftpRoot, bool full) {
    IdFTP1->ChangeDirFromHome(ftpRoot);
    const std::string root = IdFTP1->CurrentDir();
    oldManifestTime_ = IdFTP1->ModificationTime("Update.inf");

    // The server's manifest: an incremental publication compares with it; a full one only names
    // the paths that change between file and folder, and keeps its copy to itself.
    if (!full || !oldManifestTime_.empty()) {
        const std::string base = full ? packageFolder_ : masterFolder;
        // A hidden folder: the packer never makes one of that name for a package.
        const std::string temp = full ? "\\.server" : "\\..\\temp";
        bool serverHasManifest = false;
        try {
            serverHasManifest = DownloadFileViaFTP(base, ftpRoot, "\\Update.inf", temp);
        } catch (const std::exception&) {
            if (!full) {
                // Without the server's manifest nothing can be compared: uploading only the new
                // manifest would leave the server claiming files it does not hold.
                std::throw_with_nested(Error("Das Update.inf des Servers (" + ftpRoot +
                                             "Update.inf) kann nicht geholt werden; es wurde nichts hochgeladen"));
            }
            tools_.LogEvent("Das bisherige Update.inf des Servers ist nicht lesbar: " + CurrentErrorText(), 0, 0);
        }
        if (serverHasManifest) {
            serverLines_ =
                SplitManifestLines(text::DecodeUtf8OrCp1252(ReadWhole(LocalPathOf(base, temp + "\\Update.inf"))));
        }
    }
    for (const auto& line : serverLines_) {
        const std::vector<std::string> fields = SplitFields(line, 0);
        if (fields.empty() || fields[0].empty()) continue;
        serverMd5_.emplace(fields[0], fields.size() > 1 ? fields[1] : std::string());
    }

    // Clients refuse a sequence number below the one they accepted last: the next one follows
    // the server's, also where the delete address is about to remove its signature.
    if (fSigningKey) {
        IdFTP1->ChangeDirFromHome(ftpRoot, true);
        if (!IdFTP1->ModificationTime(kSignatureFileName).empty()) {
            const std::string local = packageFolder_ + "/" + kSignatureFileName;
            try {
                std::error_code ec;
                fs::remove(platform::PathFromUtf8(local), ec);
                IdFTP1->Get(kSignatureFileName, local);
                oldSignature_ = ReadWhole(local);
                previousSequence_ = ReadSignatureFile(*oldSignature_).sequence;
                fs::remove(platform::PathFromUtf8(local), ec);
            } catch (const std::exception&) {
                std::throw_with_nested(Error("Die Signatur des Servers (" + ftpRoot + kSignatureFileName +
                                             ") kann nicht gelesen werden; es wurde nichts hochgeladen"));
            }
        }
    }

    // What an interrupted publication left goes first; the manifest in force keeps its files.
    std::set<std::string> live;
    for (const auto& [rel, md5] : serverMd5_) {
        if (LeavesRoot(rel) || rel.empty() || rel[0] != '\\') continue;
        const std::string folder = RemoteFolderOf(rel);
        live.insert((folder.empty() ? "" : folder + "/") + BareName(rel) + ".zip");
    }
    stage_ = std::make_unique<TRemoteStage>(*IdFTP1, root, packageFolder_);
    if (stage_->CleanUp(live)) tools_.LogEvent("Reste einer abgebrochenen Veröffentlichung entfernt", 0, 0);
}

void TdmPublish::DeleteRemoteTarget(const std::string& address, int maximum) {
    tools_.LogEvent("lösche FTP Target", 0, 0);
    if (maximum <= 0) return;
    // A stop request also ends a request under way.
    THttpClient& http = *tools_.IdHTTP1;
    const std::function<bool()> before = http.IsCancelled;
    http.IsCancelled = [this, before] { return StopRequested() || (before && before()); };
    struct Restore {
        THttpClient& http;
        std::function<bool()> before;
        ~Restore() { http.IsCancelled = before; }
    } restore{http, before};

    std::string answer;
    for (int i = 0; i < maximum; ++i) {
        try {
            TDisconnectGuard connection(http);
            answer = http.Get(address, kMaxAnswerBytes);
        } catch (const std::exception&) {
            // A status line alone does not tell which step of the publication failed.
            std::throw_with_nested(Error("Löschauftrag an " + address + " fehlgeschlagen"));
        }
        // The endpoint answers with nothing but blanks once nothing is left to delete.
        const bool empty = std::all_of(answer.begin(), answer.end(),
                                       [](char c) { return static_cast<unsigned char>(c) <= 32; });
        if (empty) return;
    }
    // The server was never reported clear: uploading now would mix the old content with the new.
    throw Error("Der Löschauftrag an " + address + " meldet auch nach " + std::to_string(maximum) +
                " Anfragen noch Inhalt; es wurde nichts hochgeladen. Letzte Antwort: " + Quoted(answer));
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

void TdmPublish::Stage(const std::vector<std::string>& fileList, const std::vector<std::int32_t>& indices,
                       bool oldMayStay) {
    for (std::int32_t i : indices) {
        const std::string rel = SplitFields(fileList[static_cast<size_t>(i)], 0)[0];
        const std::string name = rel == "\\Update.inf" ? BareName(rel) : BareName(rel) + ".zip";
        // What the manifest in force lists is moved aside, not overwritten, until the new one is in.
        const bool mayReplace = oldMayStay && serverMd5_.count(rel) != 0;
        itemOf_[i] = stage_->Plan(RemoteFolderOf(rel), name, mayReplace);
        fileOfItem_.push_back(i);
    }
    if (fSigningKey) signatureItem_ = stage_->Plan("", kSignatureFileName, false, oldSignature_);
    manifestItem_ = stage_->Plan("", "Update.inf", false);
    checksumItem_ = stage_->Plan("..", "update.md5", false);
    stage_->Begin();
}

void TdmPublish::LogTypeChanges(const std::vector<std::string>& fileList) {
    if (serverLines_.empty()) return;
    auto collect = [](const std::vector<std::string>& lines, std::set<std::string>& files,
                      std::set<std::string>& folders) {
        for (const auto& line : lines) {
            const std::string rel = SplitFields(line, 0)[0];
            if (rel.empty() || rel[0] != '\\') continue;
            files.insert(rel);
            for (auto pos = rel.find('\\', 1); pos != std::string::npos; pos = rel.find('\\', pos + 1))
                folders.insert(rel.substr(0, pos));
        }
    };
    std::set<std::string> oldFiles, oldFolders, newFiles, newFolders;
    collect(serverLines_, oldFiles, oldFolders);
    collect(fileList, newFiles, newFolders);
    // Clients that hold the old release find the one where the other should go.
    for (const auto& f : newFiles)
        if (oldFolders.count(f) != 0) tools_.LogEvent("Achtung: " + f + " war bisher ein Ordner und ist jetzt eine Datei", 0, 0);
    for (const auto& d : newFolders)
        if (oldFiles.count(d) != 0) tools_.LogEvent("Achtung: " + d + " war bisher eine Datei und ist jetzt ein Ordner", 0, 0);
}

void TdmPublish::UploadAllFiles(const std::vector<std::string>& fileList, const std::string& masterFolder,
                              const std::string& ftpRoot) {
    if (fileList.empty() || !IdFTP1->Connected()) return;
    if (!packer_) StartPacking(fileList, EveryIndex(fileList), masterFolder);
    IdFTP1->ChangeDirFromHome(ftpRoot);
    if (!stage_) stage_ = std::make_unique<TRemoteStage>(*IdFTP1, IdFTP1->CurrentDir(), packageFolder_);
    LogTypeChanges(fileList);
    // A delete address that left the old manifest may have left its packages too.
    const bool oldStays = !IdFTP1->ModificationTime("Update.inf").empty();
    Stage(fileList, EveryIndex(fileList), oldStays);
    for (size_t i = 0; i < fileList.size(); ++i) {
        const std::string& line = fileList[i];
        PublishFile(static_cast<std::int32_t>(i), line.substr(0, line.find(';')), masterFolder, ftpRoot);
    }
    packer_.reset();
}

void TdmPublish::UploadChangedFiles(const std::vector<std::string>& fileList, const std::string& masterFolder,
                                  const std::string& ftpRoot) {
    // A server without any manifest (a new FTP root): every file counts as new.
    ReadServerState(masterFolder, ftpRoot, false);
    LogTypeChanges(fileList);

    // New and changed files (sizes are not compared) start packing while the rest is planned.
    std::vector<std::int32_t> changed;
    for (size_t i = 0; i < fileList.size(); ++i) {
        const std::vector<std::string> fields = SplitFields(fileList[i], 0);
        if (fields.empty()) continue;
        const std::string md5 = fields.size() > 1 ? fields[1] : std::string();
        const auto old = serverMd5_.find(fields[0]);
        if (old == serverMd5_.end() || old->second != md5) changed.push_back(static_cast<std::int32_t>(i));
    }
    StartPacking(fileList, changed, masterFolder);

    // Packages of files that have left the master folder go once the new manifest is in force.
    const auto serverCount = static_cast<std::int32_t>(serverLines_.size());
    for (size_t i = 0; i < serverLines_.size(); ++i) {
        const std::vector<std::string> fields = SplitFields(serverLines_[i], 0);
        if (fields.empty() || fields[0].empty()) continue;
        const std::string& rel = fields[0];
        if (LeavesRoot(rel)) {
            tools_.LogEvent("Zeile des Server-Manifests übersprungen, der Pfad verlässt das FTP-Verzeichnis: " + rel,
                            static_cast<std::int32_t>(i), serverCount);
            continue;
        }
        std::error_code ec;
        if (fs::is_regular_file(platform::PathFromUtf8(LocalPathOf(masterFolder, rel)), ec)) continue;
        // The manifest never lists itself; such a line must not delete the one in force.
        if (rel == "\\Update.inf") continue;
        if (const std::string problem = RelativePathProblem(rel); !problem.empty()) {
            tools_.LogEvent("Zeile des Server-Manifests übersprungen: " + rel + ": " + problem,
                            static_cast<std::int32_t>(i), serverCount);
            continue;
        }
        stage_->PlanDeletion(RemoteFolderOf(rel), BareName(rel) + ".zip");
    }
    Stage(fileList, changed, true);

    // Packages of new and changed files, in list order.
    for (std::int32_t i : changed) {
        PublishFile(i, SplitFields(fileList[static_cast<size_t>(i)], 0)[0], masterFolder, ftpRoot);
    }
    packer_.reset();
}

bool TdmPublish::PublishFile(std::int32_t i, const std::string& relPath, const std::string& masterFolder,
                           const std::string& ftpRoot) {
    if (!IdFTP1->Connected()) return false;
    if (StopRequested()) throw kestrun::Cancelled();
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
        PackedContent content;
        upload = packer_ && packer_->Holds(i)
                     ? packer_->Take(i, &content)
                     : ZipFile(LocalPathOf(masterFolder, relPath), LocalPathOf(packageFolder_, FolderOf(relPath)),
                               nullptr, &content);
        if (upload.empty()) throw Error("Paket für " + LocalPathOf(masterFolder, relPath) + " wurde nicht geschrieben");
        // The manifest describes the bytes that were packed, whatever happened to the file since
        // it was hashed.
        const std::string line = relPath + ";" + content.md5 + ";" + std::to_string(content.size);
        if (fileList_ && static_cast<size_t>(i) < fileList_->size() && (*fileList_)[static_cast<size_t>(i)] != line) {
            packedLines_[i] = line;
            // A line listed without MD5 waits for its package; only one hashed before can be outdated.
            const std::vector<std::string> listed = SplitFields((*fileList_)[static_cast<size_t>(i)], 0);
            if (listed.size() > 1 && !listed[1].empty())
                tools_.LogEvent("Die Datei " + relPath + " hat sich seit ihrer Prüfsumme geändert; veröffentlicht wird, "
                                                          "was gepackt wurde",
                                i, FFilesCount);
        }
    }

    tools_.LogEvent(Progress("Upload", i + 1, FFilesCount, relPath), i, FFilesCount);
    std::string remoteName;
    if (const auto item = itemOf_.find(i); stage_ && item != itemOf_.end()) {
        remoteName = stage_->TempOf(item->second);
        // Counted before it starts: a partial file is removed like a whole one.
        stage_->Uploaded(item->second);
    }
    const bool done = UploadFile(uploadRoot, ftpRoot, upload, remoteName);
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
    const std::string manifest = masterFolder + "/Update.inf";
    std::string bytes;
    for (size_t i = 0; i < fileList.size(); ++i) {
        const auto packed = packedLines_.find(static_cast<std::int32_t>(i));
        bytes += (packed != packedLines_.end() ? packed->second : fileList[i]) + "\r\n";
    }
    WriteWhole(manifest, bytes);
    if (!stage_) {
        IdFTP1->ChangeDirFromHome(ftpRoot);
        stage_ = std::make_unique<TRemoteStage>(*IdFTP1, IdFTP1->CurrentDir(), packageFolder_);
        Stage(fileList, {}, false);
    }

    // Signature, manifest and checksum go up under their temporary names like the packages.
    if (fSigningKey) UploadSignature(bytes, ftpRoot);
    IdFTP1->ChangeDirFromHome(ftpRoot, true);
    const std::string manifestTemp = stage_->TempOf(manifestItem_);
    stage_->Uploaded(manifestItem_);
    IdFTP1->Put(manifest, manifestTemp);
    // Web servers derive their validators from the file's time in seconds: a manifest with the
    // time of the one it replaces could be answered "not modified".
    // Whole seconds only: a server that tells fractions still serves whole seconds over HTTP.
    const std::string oldSecond = oldManifestTime_.substr(0, 14);
    for (int attempt = 1; !oldSecond.empty(); ++attempt) {
        const std::string now = IdFTP1->ModificationTime(manifestTemp);
        if (now.substr(0, 14) != oldSecond) break;
        if (attempt == kManifestTimeAttempts)
            throw Error("Das neue Update.inf bekommt auf dem Server die Zeit des bisherigen (" + now + ")");
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        IdFTP1->Put(manifest, manifestTemp);
    }

    std::error_code ec;
    const std::string md5 = tools_.GetMD5HashFromFile(manifest);
    // Like the packages, the checksum file stays out of the master folder.
    const std::string md5File = (packageFolder_.empty() ? masterFolder : packageFolder_) + "/update.md5";
    WriteWhole(md5File, md5.empty() ? std::string() : md5 + "\r\n");
    IdFTP1->ChangeDirFromHome(ftpRoot, true);
    IdFTP1->ChangeDirUp();
    stage_->Uploaded(checksumItem_);
    IdFTP1->Put(md5File, stage_->TempOf(checksumItem_));
    fs::remove(platform::PathFromUtf8(md5File), ec);

    // Everything is up: the packages take their places, then the signature and the manifest.
    // From here on the publication finishes even when asked to stop; a failure before the
    // manifest is in place puts everything back.
    if (StopRequested()) throw kestrun::Cancelled();
    committing_ = true;
    stage_->Place(0, manifestItem_ + 1, [&](std::size_t item) {
        if (item >= fileOfItem_.size()) return;
        const std::int32_t i = fileOfItem_[item];
        tools_.LogEvent(Progress("Umbenennen", i + 1, FFilesCount, SplitFields(fileList[static_cast<size_t>(i)], 0)[0]),
                        i, FFilesCount);
    });
    stage_->Keep();
    inForce_ = true;
    try {
        stage_->Place(checksumItem_, checksumItem_ + 1, {});
        // Only now do the packages of removed files and what was moved aside go.
        stage_->Finish();
    } catch (const std::exception&) {
        std::throw_with_nested(Error("Das neue Update ist in Kraft, doch danach schlug ein Schritt fehl; die nächste "
                                     "Veröffentlichung holt ihn nach"));
    }
    FTPDisConnect();
}

void TdmPublish::UploadSignature(const std::string& manifestBytes, const std::string& ftpRoot) {
    if (previousSequence_ == UINT64_MAX) throw Error("Die Folgenummer der Signatur des Servers ist am Ende ihres Bereichs");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::uint64_t sequence = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)),
                                                           previousSequence_ + 1);
    const std::string local = packageFolder_ + "/" + kSignatureFileName;
    WriteWhole(local, fSigningKey->SignatureFileFor(manifestBytes, sequence));
    IdFTP1->ChangeDirFromHome(ftpRoot, true);
    stage_->Uploaded(signatureItem_);
    IdFTP1->Put(local, stage_->TempOf(signatureItem_));
    std::error_code ec;
    fs::remove(platform::PathFromUtf8(local), ec);
}

}  // namespace kestrun
