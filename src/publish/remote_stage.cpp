// remote_stage.cpp -- TRemoteStage: temporary names on the server, putting in place, the journal.
#include "publish/remote_stage.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/manifest.h"
#include "platform/error.h"
#include "platform/file.h"
#include "publish/ftp_client.h"

namespace kestrun {

namespace fs = std::filesystem;

namespace {

// First line of every journal that Begin writes; CleanUp never checks it, and since it has no tab
// it splits into one field and is passed over by the three-field rule.
constexpr const char* kJournalHeader = "KESTRUN-JOURNAL 1";
// Renames sent in one request: enough to spare most requests' own costs, few enough that a
// refusal is soon seen.
constexpr std::size_t kRenamesPerRequest = 64;

// Sixteen hex digits: four draws from the random device, each giving its low 16 bits as four
// digits, lowest nibble first; the token makes this stage's temporary and park names its own.
std::string RandomToken() {
    std::random_device rd;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 4; ++i) {
        const unsigned v = rd();
        for (int k = 0; k < 4; ++k) token += kHex[(v >> (4 * k)) & 0xF];
    }
    return token;
}

// Splits at every tab and keeps empty fields, so "a\t\tb" gives {"a", "", "b"}, and a line without
// a tab (or an empty one) gives a single field.
std::vector<std::string> Tabs(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return out;
        start = tab + 1;
    }
}

// A folder below the root as the publisher names it, or its parent; nothing that leads elsewhere.
bool IsOwnFolder(const std::string& folder) {
    // The root ("") and its parent ("..") pass as they are; any other folder is checked as a
    // rooted path with backslashes, so "a/b" goes to RelativePathProblem as "\a\b" and passes only
    // when that reports nothing.
    if (folder.empty() || folder == "..") return true;
    std::string rel = "\\" + folder;
    std::replace(rel.begin(), rel.end(), '/', '\\');
    return RelativePathProblem(rel).empty();
}

// A bare name without "/", so a journal entry cannot reach into another folder through its name.
bool IsTempName(const std::string& name) {
    return name.find('/') == std::string::npos && IsUpdaterTempName(name);
}

// The package of a publishable file ("x.txt.zip").
bool IsPackageName(const std::string& folder, const std::string& name) {
    // Needs ".zip" after at least one character and a folder other than ".."; the name without
    // ".zip" is checked under its folder, so folder "a" and "b.txt.zip" are checked as "\a\b.txt".
    if (folder == ".." || name.size() <= 4 || name.compare(name.size() - 4, 4, ".zip") != 0) return false;
    std::string rel = "\\" + (folder.empty() ? std::string() : folder + "/") + name.substr(0, name.size() - 4);
    std::replace(rel.begin(), rel.end(), '/', '\\');
    return RelativePathProblem(rel).empty();
}

}  // namespace

// The token is drawn once here, so every name Plan gives in this stage shares it.
TRemoteStage::TRemoteStage(TFtpClient& ftp, std::string root, std::string scratch)
    : ftp_(ftp), root_(std::move(root)), scratch_(std::move(scratch)), token_(RandomToken()) {}

// The root folder "" gives the bare name; folder "a" and name "x" give "a/x".
std::string TRemoteStage::Path(const std::string& folder, const std::string& name) const {
    return folder.empty() ? name : folder + "/" + name;
}

// An empty modification time from the server is taken as "no such file".
bool TRemoteStage::Exists(const std::string& path) { return !ftp_.ModificationTime(path).empty(); }

bool TRemoteStage::CleanUp(const std::set<std::string>& live) {
    ftp_.ChangeDirFromHome(root_, true);
    // Without a journal nothing on the server is touched and false is returned.
    if (!Exists(kJournalName)) return false;
    const std::string local = platform::Utf8FromPath(platform::PathFromUtf8(scratch_) / "journal-read");
    std::error_code ec;
    // A stale local copy from an earlier run is removed before the download.
    fs::remove(platform::PathFromUtf8(local), ec);
    try {
        ftp_.Get(kJournalName, local);
    } catch (const std::exception&) {
        std::throw_with_nested(Error("Das Journal einer abgebrochenen Veröffentlichung (" + root_ + "/" + kJournalName +
                                     ") kann nicht gelesen werden"));
    }
    std::ifstream in(platform::PathFromUtf8(local), std::ios::binary);
    std::vector<std::vector<std::string>> parks, temps, deletions;
    for (std::string line; std::getline(in, line);) {
        // Lines written with CRLF endings lose the carriage return, or the last field would not
        // match.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The server's word is checked: only the publisher's own names, below the root, go.
        std::vector<std::string> f = Tabs(line);
        // Each kind needs its exact field count below, matching what Begin writes: tmp and del
        // three, park four.
        if (f.size() < 3 || !IsOwnFolder(f[1])) continue;
        if (f[0] == "tmp" && f.size() == 3 && IsTempName(f[2])) temps.push_back(f);
        if (f[0] == "park" && f.size() == 4 && IsPackageName(f[1], f[2]) && IsTempName(f[3])) parks.push_back(f);
        if (f[0] == "del" && f.size() == 3 && IsPackageName(f[1], f[2])) deletions.push_back(f);
    }
    in.close();
    fs::remove(platform::PathFromUtf8(local), ec);

    // The root is entered again before the renames and deletions, which name their files from it.
    ftp_.ChangeDirFromHome(root_, true);
    // What was moved aside first: the manifest in force may still list it.
    for (const auto& f : parks) {
        const std::string target = Path(f[1], f[2]), park = Path(f[1], f[3]);
        // Example: "a/b.txt.zip" is missing, `live` lists it and its park file exists, so the park
        // file is renamed back; in every other case the park file is deleted.
        if (!Exists(target) && live.count(target) != 0 && Exists(park)) ftp_.Rename(park, target);
        else ftp_.DeleteIfPresent(park);
    }
    for (const auto& f : temps) ftp_.DeleteIfPresent(Path(f[1], f[2]));
    for (const auto& f : deletions) {
        if (live.count(Path(f[1], f[2])) == 0) ftp_.DeleteIfPresent(Path(f[1], f[2]));
    }
    // The journal goes last, so when any step above throws it stays and the next CleanUp tries
    // again.
    ftp_.DeleteIfPresent(kJournalName);
    return true;
}

std::size_t TRemoteStage::Plan(const std::string& folder, const std::string& name, bool mayReplace,
                               std::optional<std::string> previous) {
    Item item;
    item.folder = folder;
    item.name = name;
    // The item's index numbers its names, so ".kestrun-upload-<token>-0.tmp" and the next item's
    // names differ within this stage.
    const std::string n = std::to_string(items_.size());
    item.temp = ".kestrun-upload-" + token_ + "-" + n + ".tmp";
    // An empty park means nothing is moved aside before this item is put in place.
    if (mayReplace) item.park = ".kestrun-replaced-" + token_ + "-" + n + ".tmp";
    item.previous = std::move(previous);
    items_.push_back(std::move(item));
    return items_.size() - 1;
}

// Items and deletions are only written to the server's journal by Begin, so they must be planned
// before it.
void TRemoteStage::PlanDeletion(const std::string& folder, const std::string& name) {
    deletions_.emplace_back(folder, name);
}

void TRemoteStage::Begin() {
    std::string text = std::string(kJournalHeader) + "\n";
    for (const auto& item : items_) {
        // Tab-separated lines "tmp folder temp", "park folder name park" and "del folder name", as
        // CleanUp reads them.
        text += "tmp\t" + item.folder + "\t" + item.temp + "\n";
        if (!item.park.empty()) text += "park\t" + item.folder + "\t" + item.name + "\t" + item.park + "\n";
    }
    for (const auto& [folder, name] : deletions_) text += "del\t" + folder + "\t" + name + "\n";
    const std::string local = platform::Utf8FromPath(platform::PathFromUtf8(scratch_) / "journal");
    {
        std::ofstream out(platform::PathFromUtf8(local), std::ios::binary | std::ios::trunc);
        out << text;
        // The stream is flushed and closed within this block before the upload reads the file.
        if (!out.flush()) throw Error("Datei " + local + " kann nicht geschrieben werden");
    }
    ftp_.ChangeDirFromHome(root_, true);
    ftp_.Put(local, kJournalName);
    std::error_code ec;
    fs::remove(platform::PathFromUtf8(local), ec);
    // Set only once the journal is on the server, so Finish and Abandon delete it only then.
    begun_ = true;
}

void TRemoteStage::Place(std::size_t first, std::size_t last, const std::function<void(std::size_t)>& before) {
    auto renamed = [](const std::string& from, const std::string& to) {
        // A rename counts as done only when RNFR is answered 350 and RNTO with a 25x code.
        return from.rfind("350", 0) == 0 && to.rfind("25", 0) == 0;
    };
    try {
        for (std::size_t i = first; i < last;) {
            ftp_.ChangeDirFromHome(root_, true);
            // An absolute prefix for the commands: a root of "/" gives "/", "/pub" gives "/pub/".
            const std::string at = ftp_.CurrentDir() == "/" ? "/" : ftp_.CurrentDir() + "/";
            Item& item = items_[i];
            const std::string target = Path(item.folder, item.name);
            if (!item.park.empty()) {
                // What the manifest in force lists is moved aside first, one file at a time, so
                // that a refusal never leaves the new file over an old one that cannot come back.
                if (before) before(i);
                const auto answers = ftp_.Ask({"RNFR " + at + target, "RNTO " + at + Path(item.folder, item.park)});
                if (renamed(answers[0], answers[1])) {
                    item.parked = true;
                } else if (answers[0].rfind("350", 0) == 0 || Exists(target)) {
                    throw Error("FTP-Datei " + root_ + "/" + target + " kann nicht beiseitegelegt werden: " +
                                (answers[1].empty() ? answers[0] : answers[1]));
                }
                // A failed rename throws here and is caught below, where the parked file is put
                // back.
                ftp_.Rename(Path(item.folder, item.temp), target);
                item.placed = true;
                ++i;
                continue;
            }
            // A run of files that replace nothing to be kept: many renames per request, since
            // each request costs its own round trips.
            std::size_t end = i;
            std::vector<std::string> commands;
            // The run stops at the next item with a park name or after 64 items: 100 such items go
            // as 0–63 and then 64–99.
            while (end < last && items_[end].park.empty() && end - i < kRenamesPerRequest) {
                if (before) before(end);
                commands.push_back("RNFR " + at + Path(items_[end].folder, items_[end].temp));
                commands.push_back("RNTO " + at + Path(items_[end].folder, items_[end].name));
                ++end;
            }
            const auto answers = ftp_.Ask(commands);
            std::exception_ptr failure;
            for (std::size_t k = i; k < end; ++k) {
                // Answers are read in pairs, one RNFR and one RNTO per item, in the order the
                // commands were sent.
                if (renamed(answers[2 * (k - i)], answers[2 * (k - i) + 1])) {
                    items_[k].placed = true;
                } else if (!failure) {
                    // Once more on its own: some servers rename only onto a free name.
                    try {
                        ftp_.Rename(Path(items_[k].folder, items_[k].temp), Path(items_[k].folder, items_[k].name));
                        items_[k].placed = true;
                    } catch (...) {
                        failure = std::current_exception();
                    }
                }
            }
            if (failure) std::rethrow_exception(failure);
            i = end;
        }
    } catch (...) {
        // PutBack runs before the error is raised, so the message can say whether everything went
        // back.
        const std::string left = PutBack();
        std::throw_with_nested(Error(
            left.empty() ? "Die Veröffentlichung ist zurückgenommen: der Server zeigt weiter das bisherige Update"
                         : "Die Veröffentlichung konnte nicht ganz zurückgenommen werden (" + left +
                               "); die nächste Veröffentlichung bringt den Server wieder in Ordnung"));
    }
}

std::string TRemoteStage::PutBack() noexcept {
    std::string left;
    // After Keep nothing is put back, since the manifest in force lists what is in place.
    if (kept_) return left;
    // Last placed first; when one item fails, the others are still tried and only the first
    // failure is reported.
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        Item& item = *it;
        if (!item.placed && !item.parked) continue;
        try {
            ftp_.ChangeDirFromHome(root_, true);
            const std::string target = Path(item.folder, item.name);
            if (item.placed) {
                if (item.previous) {
                    // Replaced in one step: its former bytes go back the same way.
                    const std::string local = platform::Utf8FromPath(platform::PathFromUtf8(scratch_) / "previous");
                    {
                        std::ofstream out(platform::PathFromUtf8(local), std::ios::binary | std::ios::trunc);
                        out << *item.previous;
                    }
                    // The bytes are uploaded under the item's temporary name in its own folder,
                    // then renamed onto the target from the root.
                    ftp_.ChangeDirFromHome(Path(root_, item.folder));
                    ftp_.Put(local, item.temp);
                    ftp_.ChangeDirFromHome(root_, true);
                    std::error_code ec;
                    fs::remove(platform::PathFromUtf8(local), ec);
                    ftp_.Rename(Path(item.folder, item.temp), target);
                } else {
                    // The new file goes back to its temporary name, where Abandon removes it.
                    ftp_.Rename(target, Path(item.folder, item.temp));
                }
                item.placed = false;
            }
            // Runs after the new file has left the target, so the file moved aside can return to a
            // free name.
            if (item.parked) {
                ftp_.Rename(Path(item.folder, item.park), target);
                item.parked = false;
            }
        } catch (...) {
            // The item's flags stay as they were, so what failed is still recorded as placed or
            // parked.
            if (left.empty()) left = root_ + "/" + Path(item.folder, item.name) + ": " + CurrentErrorText();
        }
    }
    return left;
}

void TRemoteStage::Finish() {
    ftp_.ChangeDirFromHome(root_, true);
    for (const auto& item : items_) {
        // Only files actually moved aside are deleted; items whose RNFR was refused left no park
        // file.
        if (item.parked) ftp_.DeleteIfPresent(Path(item.folder, item.park));
    }
    for (const auto& [folder, name] : deletions_) ftp_.DeleteIfPresent(Path(folder, name));
    // The journal goes after the park files and deletions, so an interruption before it leaves the
    // rest to CleanUp.
    if (begun_) ftp_.DeleteIfPresent(kJournalName);
    begun_ = false;
}

std::string TRemoteStage::Abandon() noexcept {
    const bool any = begun_ || std::any_of(items_.begin(), items_.end(), [](const Item& i) { return i.uploaded; });
    // With no journal and no upload, nothing on the server is touched.
    if (!any) return "";
    try {
        ftp_.ChangeDirFromHome(root_, true);
        for (auto& item : items_) {
            if (!item.uploaded) continue;
            ftp_.DeleteIfPresent(Path(item.folder, item.temp));
            // Cleared per item, so a second call after a failure skips the files already removed.
            item.uploaded = false;
        }
        // Reached only when every temporary file was removed; a failure jumps to the catch and
        // leaves the journal for CleanUp.
        if (begun_) ftp_.DeleteIfPresent(kJournalName);
        begun_ = false;
        return "";
    } catch (...) {
        return CurrentErrorText();
    }
}

}  // namespace kestrun
