// type_change.cpp -- clearing a file or folder of the previous release that stands where the new
// release needs the other kind.
#include "update/type_change.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <unordered_set>

#include "platform/error.h"
#include "platform/file.h"
#include "tools/dm_tools.h"
#include "tools/transfer_caps.h"

namespace kestrun {

namespace fs = std::filesystem;

namespace {

// What the previous release installed: local path -> its line of the stored "Update.inf".
using Previous = std::map<std::string, TManifestLine>;

Previous StoredRelease(const std::string& localRoot) {
    Previous previous;
    std::ifstream in(platform::PathFromUtf8(LocalPathOf(localRoot, "\\Update.inf")), std::ios::binary);
    if (!in) return previous;  // no stored manifest: nothing counts as installed by a release
    std::string bytes(static_cast<std::size_t>(kMaxManifestBytes) + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad() || bytes.size() > static_cast<std::size_t>(kMaxManifestBytes)) return previous;
    std::vector<TManifestLine> lines;
    try {
        lines = ParseManifest(bytes);
    } catch (const std::exception&) {
        return previous;  // a stored manifest we cannot read vouches for nothing
    }
    for (TManifestLine& line : lines) {
        // Normalised like the paths it is compared with (the local root may hold "..").
        std::string local = platform::Utf8FromPath(platform::PathFromUtf8(LocalPathOf(localRoot, line.path)).lexically_normal());
        previous.insert_or_assign(std::move(local), std::move(line));
    }
    return previous;
}

// Throws naming `file` unless it is the previous release's file, unchanged.
void CheckInstalled(const fs::path& file, const Previous& previous, TdmTools& tools, const std::string& wanted) {
    auto refuse = [&](const std::string& why) {
        throw Error(wanted + ", aber " + platform::Utf8FromPath(file) + " steht im Weg: " + why +
                    "; es wird nichts entfernt");
    };
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(file, ec);
    if (!fs::is_regular_file(st)) refuse("keine gewöhnliche Datei");
    if (IsUpdaterTempName(platform::Utf8FromPath(file.filename()))) return;  // a leftover of the updater itself
    const auto it = previous.find(platform::Utf8FromPath(file));
    if (it == previous.end()) refuse("die Datei gehört nicht zur bisherigen Version (Update.inf)");
    if (static_cast<std::int64_t>(fs::file_size(file, ec)) != it->second.size || ec ||
        tools.GetMD5HashFromFile(platform::Utf8FromPath(file)) != it->second.md5)
        refuse("die Datei wurde seit der bisherigen Version verändert");
}

}  // namespace

void ClearTypeChanges(const std::vector<TManifestLine>& toFetch, const std::string& localRoot, TdmTools& tools) {
    struct InTheWay {
        fs::path path;
        std::string wanted;  // what the release needs there, for the message
    };
    std::vector<InTheWay> blockers;
    // Folders already looked at, by digest: a few bytes each, however many lines share them.
    std::unordered_set<std::size_t> seen;
    const fs::path root = platform::PathFromUtf8(localRoot).lexically_normal();
    for (const TManifestLine& line : toFetch) {
        const fs::path target = platform::PathFromUtf8(LocalPathOf(localRoot, line.path)).lexically_normal();
        std::vector<fs::path> folders;  // from the target's folder up to below the root
        for (fs::path p = target.parent_path(); p != root && p.native().size() > root.native().size();
             p = p.parent_path())
            folders.push_back(p);
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
            if (!seen.insert(std::hash<fs::path::string_type>{}(it->native())).second) continue;
            std::error_code ec;
            // A link to a folder serves as the folder, as it did when the release was installed.
            if (fs::is_directory(fs::status(*it, ec))) continue;
            if (!fs::exists(fs::symlink_status(*it, ec))) break;  // nothing below a missing folder is in the way
            blockers.push_back({*it, "Für " + platform::Utf8FromPath(target) + " muss " + platform::Utf8FromPath(*it) + " ein Ordner sein"});
            break;
        }
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(target, ec)))
            blockers.push_back({target, "Für die Datei " + platform::Utf8FromPath(target) + " muss der Ordner weichen"});
    }
    if (blockers.empty()) return;

    // Everything is checked before the first removal: a refusal removes nothing.
    const Previous previous = StoredRelease(localRoot);
    for (const InTheWay& b : blockers) {
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(b.path, ec))) {
            CheckInstalled(b.path, previous, tools, b.wanted);
            continue;
        }
        for (fs::recursive_directory_iterator it(b.path, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            if (it->is_directory(typeError) && !it->is_symlink(typeError)) continue;
            CheckInstalled(it->path(), previous, tools, b.wanted);
        }
        if (ec) ThrowWithCause(b.wanted + ", aber der Ordner " + platform::Utf8FromPath(b.path) + " kann nicht gelesen werden",
                               ec.message());
    }
    for (const InTheWay& b : blockers) {
        std::error_code ec;
        fs::remove_all(b.path, ec);
        if (ec) ThrowWithCause(b.wanted + ", aber " + platform::Utf8FromPath(b.path) + " kann nicht entfernt werden", ec.message());
    }
}

}  // namespace kestrun
