// leftovers.h -- removing what interrupted runs left: the updater's temporary files in the
// folders a manifest names.
#pragma once

#include <string>
#include <vector>

#include "base/manifest.h"

namespace kestrun {

// Removes the updater's temporary files from the local root and from each folder the lines name
// and the folders above it (each folder once, however many lines it holds), so a run that was killed after its last
// install, or whose removal failed, leaves nothing behind after the next one. Throws
// kestrun::Error naming a temporary file that cannot be removed.
void RemoveLeftoversInFolders(const TManifest& lines, const std::string& localRoot);

}  // namespace kestrun
