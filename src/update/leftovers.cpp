// leftovers.cpp -- the sweep of the updater's temporary files over a manifest's folders.
#include "update/leftovers.h"

#include <functional>
#include <string_view>
#include <unordered_set>

#include "tools/dm_tools.h"

namespace kestrun {

void RemoveLeftoversInFolders(const TManifest& lines, const std::string& localRoot) {
    // Digests of the folders already swept: a few bytes per folder, whatever the paths' length.
    std::unordered_set<std::size_t> swept;
    auto sweep = [&](std::string_view relFolder) {
        if (!swept.insert(std::hash<std::string_view>{}(relFolder)).second) return false;
        TdmTools::RemoveLeftoverDownloads(LocalPathOf(localRoot, std::string(relFolder)));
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
}

}  // namespace kestrun
