// type_change.h -- a path that changes type between releases: file "x" became folder "x\", or
// folder "y\" became file "y".
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/manifest.h"
#include "tools/dm_tools.h"

namespace kestrun {

class StagedFile;

// The lines to fetch that need something of the other kind out of their way: by the line's
// index, the local path of the file where one of their folders must go, or of the folder where
// their file must go.
using TTypeChanges = std::map<std::size_t, std::string>;

// Finds what stands where the lines to fetch need another kind of entry and checks, before
// any package is requested, that all of it is what the previous release installed (listed in
// the stored "Update.inf" with the same size and MD5; empty folders and the updater's temporary
// files aside). Otherwise throws kestrun::Error naming the file in the way; nothing is touched.
TTypeChanges CheckTypeChanges(const TManifest& toFetch, const std::string& localRoot,
                              TdmTools& tools);

// Where the package of a line with something in its way waits: a folder that exists already.
std::string StagingFolderFor(const std::string& inTheWay);

// Installs the package `body` (fetched from `url`) as `target` when `inTheWay` may still stand
// where it must go. The new file is unpacked and checked first; only then is what is in the way
// moved aside to a hidden name of the updater, the new entry renamed into its place, and the
// moved item deleted. When putting it in place fails, the moved item goes back. A run killed in
// between leaves the hidden names, which the next run's sweep restores or removes
// (TdmTools::RemoveLeftoverDownloads). Throws kestrun::Error or kestrun::Cancelled.
// The package lies in the file bodyPath from bodyOffset on.
void InstallPastTypeChange(const std::string& bodyPath, std::int64_t bodyOffset, const std::string& url,
                           const std::string& target,
                           const ExpectedContent& expected, const std::string& inTheWay,
                           const std::function<bool()>& isCancelled);

}  // namespace kestrun
