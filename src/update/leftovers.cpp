// leftovers.cpp -- the sweep of the updater's temporary files over a manifest's folders.
#include "update/leftovers.h"

#include <filesystem>
#include <functional>
#include <string_view>
#include <unordered_set>

#include "platform/error.h"
#include "platform/file.h"
#include "tools/dm_tools.h"
#include "tools/partial_body.h"

namespace kestrun {

namespace {
// One spelling for a path, however it was joined.
std::string Normal(const std::string& path) {
    return platform::Utf8FromPath(platform::PathFromUtf8(path).lexically_normal());
}
}  // namespace

std::vector<std::string> RemoveLeftoversInFolders(const TManifest& lines, const std::string& localRoot) {
    std::vector<std::string> kept;
    auto keepPartial = [&kept](const std::string& path) {
        if (!IsPartialBodyName(platform::Utf8FromPath(platform::PathFromUtf8(path).filename()))) return false;
        kept.push_back(Normal(path));
        return true;
    };
    // Digests of the folders already swept: a few bytes per folder, whatever the paths' length.
    std::unordered_set<std::size_t> swept;
    auto sweep = [&](std::string_view relFolder) {
        if (!swept.insert(std::hash<std::string_view>{}(relFolder)).second) return false;
        TdmTools::RemoveLeftoverDownloads(LocalPathOf(localRoot, std::string(relFolder)), keepPartial);
        return true;
    };
    sweep("");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The folders above count too: a file that became a folder is set aside in its parent.
        const std::string path = lines.Path(i);
        std::string_view folder = path;
        for (;;) {
            const std::size_t cut = folder.find_last_of("\\/");
            folder = cut == std::string_view::npos ? std::string_view() : folder.substr(0, cut);
            if (folder.empty() || !sweep(folder)) break;
        }
    }
    return kept;
}

void RemovePartialsNotFetched(const std::vector<std::string>& kept, const TManifest& fetched,
                              const std::string& localRoot) {
    if (kept.empty()) return;
    std::unordered_set<std::string> wanted;
    for (std::size_t i = 0; i < fetched.size(); ++i)
        wanted.insert(Normal(TPartialBody::PathFor(LocalPathOf(localRoot, fetched.Path(i)))));
    for (const std::string& path : kept) {
        if (wanted.count(path)) continue;
        std::error_code ec;
        std::filesystem::remove(platform::PathFromUtf8(path), ec);
        // A leftover that stays would outlast a run that reports success.
        if (ec) ThrowWithCause("Die temporäre Datei " + path + " kann nicht entfernt werden", ec.message());
    }
}

}  // namespace kestrun
