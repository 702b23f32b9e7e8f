// zip_extract.h -- unpacking a ZIP archive into one folder, each entry under its bare name, and
// the temporary files that every download and every unpacked entry is written through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tools/dm_tools.h"

namespace kestrun {

// A temporary file ".kestrun-<random><suffix>" in a target's folder, removed unless it was renamed
// over its target: a crash or an error never leaves a half-written file at a target path.
// Throws kestrun::Error with the system's cause nested; the errors name `target`, the file
// being installed, since the hidden temporary name means nothing to the user.
class StagedFile {
public:
    StagedFile(const std::string& folder, const char* suffix, std::string target);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    void Write(const char* data, std::size_t n);
    // With `flush`, the data reaches the disk before Close returns, so that a later CommitAs
    // cannot leave an empty file at the target after a power cut. The target's folder is the
    // caller's to flush (once for all files of a run).
    void Close(bool flush = true);
    void CommitAs(const std::string& target);
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string target_;
    platform::NewFile file_;
    bool committed_ = false;
};

// Creates `folder` with its missing parents; throws kestrun::Error naming the folder with the
// system's cause (a full disk is not "no such file").
void MakeFolder(const std::filesystem::path& folder);

// Hidden folders of a type change (a file that becomes a folder or the reverse), named like the
// updater's temporary files. What was moved aside waits in one ending in kAsideSuffix, which
// the sweep of leftovers empties back into the folder where those names are free; the new
// content not yet in place waits in one ending in kFreshSuffix, which the sweep removes.
inline constexpr const char* kAsideSuffix = ".tmp";
inline constexpr const char* kFreshSuffix = ".download";

// A new hidden folder ".kestrun-<random><suffix>" in `parent`, removed with all it holds when
// it goes, unless kept. Throws kestrun::Error naming `parent`.
class HiddenFolder {
public:
    HiddenFolder(const std::string& parent, const char* suffix);
    ~HiddenFolder();
    HiddenFolder(const HiddenFolder&) = delete;
    HiddenFolder& operator=(const HiddenFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Left for the sweep of the next run.
    void Keep() { kept_ = true; }

private:
    std::filesystem::path path_;
    bool kept_ = false;
};

struct ExtractOptions {
    // The file the archive is fetched for (a bare name, no folder). When set with `expected`,
    // only the entry of that name is installed, and only when it matches: the other entries
    // of such an archive carry no check and are skipped.
    std::string targetName;
    std::optional<ExpectedContent> expected;
    // With targetName and without `expected`: still only that entry is installed, and an
    // archive without it fails (the self-update, which knows no checksum).
    bool onlyTarget = false;
    // Polled between blocks; true ends the extraction with kestrun::Cancelled.
    std::function<bool()> isCancelled;
    // Called with an entry's bare name just before it replaces its target (to move a file in
    // use aside); what it throws ends the extraction.
    std::function<void(const std::string& bareName)> beforeReplace;
    // How messages name the archive (the address it came from); the file path when empty.
    std::string archiveName;
    // Where the archive begins in its file (a partial body's header comes first).
    std::int64_t archiveOffset = 0;
    // When above 0: the entries to install may not declare more bytes than this in all.
    std::int64_t maxTotalSize = 0;
    // When set, a checked entry is not renamed here: it is handed over complete, its temporary
    // file still open and not flushed, with the target it is for (beforeReplace is then the
    // receiver's to call).
    std::function<void(std::unique_ptr<StagedFile> staged, const std::string& target)> handOver;
};

// Extracts the file entries of the archive at zipPath into baseFolder (which must exist).
// Every entry goes through a temporary file in baseFolder, its CRC checked, and is renamed over
// its target only when complete; directory entries are skipped; names that are empty, "." or
// ".." after the folder part is dropped, and links or other special entries, are refused
// before anything is written. An entry that grows past its declared size stops at once.
// Permission bits a Unix writer recorded are applied through the umask, without setuid,
// setgid or sticky bits. Throws kestrun::Error (with the library's cause nested) or
// kestrun::Cancelled; no temporary file survives either.
// Returns the paths written, in archive order.
std::vector<std::string> ExtractArchive(const std::string& zipPath, const std::string& baseFolder,
                                        const ExtractOptions& opts = {});

}  // namespace kestrun
