// update_signature.h -- the signature file "Update.inf.sig": its text format, the bytes a signature
// covers, and the base64 form of keys and signatures. No cryptography here; see tools/signing.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrun {

inline constexpr const char* kSignatureFileName = "Update.inf.sig";
// First line of the format's only version so far.
inline constexpr const char* kSignatureHeader = "KESTRUN-SIG 1";
// A signature file is five short lines; anything much longer is not one.
inline constexpr std::size_t kMaxSignatureFileBytes = 1024;
inline constexpr std::size_t kPublicKeyBytes = 32;  // Ed25519
inline constexpr std::size_t kSignatureBytes = 64;  // Ed25519
inline constexpr std::size_t kDigestBytes = 32;     // SHA-256

struct TUpdateSignature {
    std::uint64_t sequence = 0;  // grows with every publication
    std::string digest;          // SHA-256 of the exact bytes of "Update.inf", 32 raw bytes
    std::string keyId;           // fingerprint of the signing key, 16 lower-case hex digits
    std::string signature;       // Ed25519 over SignedMessage(sequence, digest), 64 raw bytes
};

// The text of a signature file (LF line ends).
std::string WriteSignatureFile(const TUpdateSignature& sig);
// Reads a signature file; throws kestrun::Error naming what is wrong. Accepts LF or CR LF.
TUpdateSignature ReadSignatureFile(std::string_view text);

// What the publisher signs: a fixed context, so that a signature over anything else (another
// program's data, a later format) never passes as one over a manifest, then the sequence number
// (8 bytes, big-endian) and the manifest's digest.
std::string SignedMessage(std::uint64_t sequence, std::string_view digest);

std::string Base64Encode(std::string_view bytes);
// Strict: the standard alphabet, with "=" padding, nothing else (no blanks, no line breaks).
// Throws kestrun::Error.
std::string Base64Decode(std::string_view text);

}  // namespace kestrun
