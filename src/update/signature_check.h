// signature_check.h -- checking a fetched manifest against its signature file and the
// configured public keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun {

// Key under which earlier versions kept the highest publication sequence number accepted in
// "Kestrun.ini"; now only the starting value of the updater's state file (update_state.h).
inline constexpr const char* kSequenceKey = "UpdateSequence";
inline constexpr const char* kPublicKeyKey = "UpdatePublicKey";

// The raw keys of an "UpdatePublicKey" value (base64 keys separated by ","); throws
// kestrun::Error naming a key that is not one.
std::vector<std::string> ParsePublicKeys(const std::string& list);

// Checks `manifest` against the signature file `sigFile`: the format, a key of `keys`, the
// digest of the exact bytes, the signature, and a sequence number not below `lowest`. Returns
// the sequence number; throws kestrun::Error with the reason.
std::uint64_t CheckManifestSignature(std::string_view manifest, std::string_view sigFile,
                                     const std::vector<std::string>& keys, std::uint64_t lowest);

}  // namespace kestrun
