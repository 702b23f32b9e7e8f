// signature_verify.h -- what the client checks a signed manifest with: the key id and Ed25519
// verification (SHA-256 and hex from base/digest.h).
#pragma once

#include <string>
#include <string_view>

#include "base/digest.h"
#include "base/update_signature.h"

namespace kestrun {

// The key id: the first 8 bytes of the SHA-256 of the raw public key, as lower-case hex.
std::string KeyFingerprint(std::string_view rawPublicKey);

// True when `signature` is a valid Ed25519 signature of `message` by the raw 32-byte key.
bool VerifyEd25519(std::string_view rawPublicKey, std::string_view message, std::string_view signature);

}  // namespace kestrun
