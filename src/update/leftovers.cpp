// leftovers.cpp -- the sweep of the updater's temporary files over a manifest's folders.
#include "update/leftovers.h"

#include <functional>
#include <string_view>
#include <unordered_set>

#include "tools/dm_tools.h"

namespace kestrun {

void RemoveLeftoversInFolders(const std::vector<TManifestLine>& lines, const std::string& localRoot) {
    // Digests of the folders already swept: a few bytes per folder, whatever the paths' length.
    std::unordered_set<std::size_t> swept;
    auto sweep = [&](std::string_view relFolder) {
        if (!swept.insert(std::hash<std::string_view>{}(relFolder)).second) return;
        TdmTools::RemoveLeftoverDownloads(LocalPathOf(localRoot, std::string(relFolder)));
    };
    sweep("");
    for (const TManifestLine& line : lines) {
        const std::string_view path = line.path;
        const std::size_t cut = path.find_last_of("\\/");
        sweep(cut == std::string_view::npos ? std::string_view() : path.substr(0, cut));
    }
}

}  // namespace kestrun
