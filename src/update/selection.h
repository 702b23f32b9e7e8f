// selection.h -- which lines of the manifest an update run fetches.
#pragma once

#include <string>

#include "base/manifest.h"

namespace kestrun {

class TdmTools;

// Missing, other size, or other MD5 means fetch.
bool NeedsFetch(const TManifestLine& line, const std::string& localRoot, TdmTools& tools);

}  // namespace kestrun
