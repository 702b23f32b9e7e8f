// type_change.h -- a path that changes type between releases: file "x" became folder "x\", or
// folder "y\" became file "y".
#pragma once

#include <string>
#include <vector>

#include "base/manifest.h"

namespace kestrun {

class TdmTools;

// Clears what stands where the lines to fetch need another kind of entry: a file where one of
// their folders must go, or a folder where one of them must go. It is removed only when all it
// holds is what the previous release installed (listed in the stored "Update.inf" with the same
// size and MD5; empty folders and the updater's temporary files aside). Otherwise throws
// kestrun::Error naming the file in the way, before anything is removed.
void ClearTypeChanges(const std::vector<TManifestLine>& toFetch, const std::string& localRoot, TdmTools& tools);

}  // namespace kestrun
