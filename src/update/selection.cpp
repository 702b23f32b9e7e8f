// selection.cpp -- which lines of the manifest an update run fetches.
#include "update/selection.h"

#include <filesystem>

#include "base/utility.h"
#include "platform/file.h"
#include "tools/dm_tools.h"

namespace kestrun {

bool NeedsFetch(const TManifestLine& line, const std::string& localRoot, TdmTools& tools) {
    const std::string local = LocalPathOf(localRoot, line.path);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(platform::PathFromUtf8(local), ec)) return true;  // missing: no hashing
    if (GetFileSize64(local) != line.size) return true;
    return tools.GetMD5HashFromFile(local) != line.md5;
}

}  // namespace kestrun
