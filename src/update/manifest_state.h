// manifest_state.h -- what the client remembers of each server's manifest between runs: the
// reply's validators and the digest of the "Update.inf" stored from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/http_client.h"

namespace kestrun {

// One server's manifest as a completed run left it.
struct TManifestMemo {
    std::string url;  // the manifest address the validators belong to
    THttpValidators validators;
    std::string digest;  // SHA-256 (hex) of the stored "Update.inf" the validators stand for
};

// The state file lies beside the stored "Update.inf" under a hidden name of its own
// (kManifestStateName in base/manifest.h). A missing, damaged or foreign file reads as empty:
// the next request is then simply unconditional.
class TManifestState {
public:
    explicit TManifestState(std::string localRoot);

    void Load();
    const TManifestMemo* Find(const std::string& url) const;
    void Remember(TManifestMemo memo);
    void Forget(const std::string& url);
    // Only memos of the digest the stored manifest has now are kept. Written through a temporary
    // file and a rename; not written when nothing changed.
    void Save(const std::string& currentDigest);

    std::string path() const;

private:
    std::string localRoot_;
    std::vector<TManifestMemo> memos_;
    std::string loaded_;  // the file's bytes as read
};

// SHA-256 of bytes, as lower-case hex.
std::string ManifestDigest(std::string_view bytes);
// SHA-256 of a file read in blocks, or "" when it cannot be read.
std::string FileDigest(const std::string& path);

}  // namespace kestrun
