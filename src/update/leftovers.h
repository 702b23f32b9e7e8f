// leftovers.h -- removing what interrupted runs left: the updater's temporary files in the
// folders a manifest names.
#pragma once

#include <string>
#include <vector>

#include "base/manifest.h"

namespace kestrun {

// Removes the updater's temporary files from the local root and from each folder the lines name
// and the folders above it (each folder once, however many lines it holds), so a run that was
// killed after its last install, or whose removal failed, leaves nothing behind after the next
// one. The kept bodies of interrupted package transfers stay: their paths are returned (usually
// none), for RemovePartialsNotFetched once the run knows what it fetches. Throws kestrun::Error
// naming a temporary file that cannot be removed.
std::vector<std::string> RemoveLeftoversInFolders(const TManifest& lines, const std::string& localRoot);

// Removes each kept body of `kept` that belongs to none of the files the run fetches: a body is
// continued by the run that fetches its file, or it goes.
void RemovePartialsNotFetched(const std::vector<std::string>& kept, const TManifest& fetched,
                              const std::string& localRoot);

}  // namespace kestrun
