// signature_verify.cpp -- key ids and Ed25519 verification through OpenSSL's EVP interface.
#include "tools/signature_verify.h"

#include <openssl/evp.h>

#include <memory>

#include "platform/error.h"

namespace kestrun {

namespace {

using Md = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

// Hashes the raw key, keeps the first 8 digest bytes and hex-encodes them, so every key id is 16
// lower-case hex digits.
std::string KeyFingerprint(std::string_view rawPublicKey) { return HexLower(Sha256(rawPublicKey).substr(0, 8)); }

bool VerifyEd25519(std::string_view rawPublicKey, std::string_view message, std::string_view signature) {
    // Wrong-length input yields false instead of an error, so callers treat it like a signature
    // that does not verify.
    if (rawPublicKey.size() != kPublicKeyBytes || signature.size() != kSignatureBytes) return false;
    // This key is owned by hand and is freed below once verification has run.
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(rawPublicKey.data()),
                                                 rawPublicKey.size());
    if (!pkey) return false;
    // A failed allocation leaves ctx null, which makes ok false.
    Md ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 is one-shot: no digest of its own, the whole message at once.
    const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey) == 1 &&
                    EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                     signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size()) == 1;
    EVP_PKEY_free(pkey);
    // True only when both the init and the verify call returned exactly 1.
    return ok;
}

}  // namespace kestrun
