// remote_stage.h -- TRemoteStage: a publication's files on the FTP server, uploaded under hidden
// temporary names and put in place together once all are up, with a journal by which the next
// publication removes what an interrupted one left behind.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrun {

class TFtpClient;

// The journal in the FTP root; like every name the publisher gives its files on the server, the
// path rule reserves it (".kestrun-*.tmp"), so no published file can carry it.
inline constexpr const char* kJournalName = ".kestrun-journal.tmp";

// Folders are given relative to the FTP root with "/" between their names: "" for the root
// itself, ".." for its parent (where "update.md5" lies). Every remote operation names its file
// from the root, so nothing depends on the server's current folder.
class TRemoteStage {
public:
    // `root` is the FTP root as an absolute path; `scratch` a local folder for the journal.
    TRemoteStage(TFtpClient& ftp, std::string root, std::string scratch);

    // Undoes what an interrupted publication left, as its journal names it: its temporary files
    // go; a file it had moved aside returns to its place when that is empty and `live` (the
    // packages the server's manifest lists, "a/b.txt.zip") names it, and goes otherwise; a
    // package it meant to delete goes unless `live` names it. Then the journal goes. Entries
    // that are not the publisher's own names are passed over. Returns whether there was one.
    bool CleanUp(const std::set<std::string>& live);

    // Plans a file to put at folder/name. With mayReplace, a file already there is moved aside
    // before, and kept until Finish, so that a failure can put it back; without, it is replaced
    // in one step, and `previous`, when given, are the bytes to put back. Returns its number.
    std::size_t Plan(const std::string& folder, const std::string& name, bool mayReplace,
                     std::optional<std::string> previous = std::nullopt);
    // A package to delete once the new manifest is in place.
    void PlanDeletion(const std::string& folder, const std::string& name);
    // Uploads the journal; comes before the first upload of an item.
    void Begin();

    // The item's remote folder relative to the root, and its temporary name there.
    const std::string& FolderOf(std::size_t item) const { return items_.at(item).folder; }
    const std::string& TempOf(std::size_t item) const { return items_.at(item).temp; }
    // The item's temporary file is up (or partly up: Abandon removes it either way).
    void Uploaded(std::size_t item) { items_.at(item).uploaded = true; }

    // Puts items [first, last) in place, in order, calling `before` with each. When one cannot
    // be put in place, every item this stage placed goes back, and the error is raised.
    void Place(std::size_t first, std::size_t last, const std::function<void(std::size_t)>& before);
    // What is in place stays: a later failure no longer puts it back (the manifest is in force).
    void Keep() { kept_ = true; }
    // Once the manifest is in place: deletes what was moved aside and the planned deletions,
    // then the journal.
    void Finish();
    // Before anything is in place: removes the temporary files uploaded so far and, when all
    // are gone, the journal. Never throws; returns "" or what it could not remove.
    std::string Abandon() noexcept;

private:
    struct Item {
        std::string folder, name, temp, park;  // park: "" when nothing may be moved aside
        std::optional<std::string> previous;
        bool uploaded = false, parked = false, placed = false;
    };
    std::string Path(const std::string& folder, const std::string& name) const;
    bool Exists(const std::string& path);
    // Puts every placed item back, last first; returns "" or what could not be put back.
    std::string PutBack() noexcept;

    TFtpClient& ftp_;
    std::string root_;
    std::string scratch_;
    std::string token_;
    std::vector<Item> items_;
    std::vector<std::pair<std::string, std::string>> deletions_;
    bool begun_ = false;
    bool kept_ = false;
};

}  // namespace kestrun
