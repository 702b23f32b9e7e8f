// signing.h -- the publisher's private Ed25519 key: what a publication signs its manifest with.
// The client's side of the check lives in tools/signature_verify.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/update_signature.h"
#include "tools/signature_verify.h"

namespace kestrun {

// A private Ed25519 key, read from a PEM file.
class TSigningKey {
public:
    // Throws kestrun::Error when the file cannot be read or holds no unencrypted Ed25519 key.
    static std::shared_ptr<const TSigningKey> Load(const std::string& pemFile);
    // Writes a new key as PEM to a file that must not exist yet (mode 0600); returns it.
    static std::shared_ptr<const TSigningKey> Generate(const std::string& pemFile);

    ~TSigningKey();
    TSigningKey(const TSigningKey&) = delete;
    TSigningKey& operator=(const TSigningKey&) = delete;

    const std::string& PublicKey() const { return publicKey_; }  // 32 raw bytes
    std::string Sign(std::string_view message) const;            // 64 raw bytes

    // The signature file for these exact manifest bytes.
    std::string SignatureFileFor(std::string_view manifest, std::uint64_t sequence) const;

private:
    explicit TSigningKey(void* pkey);
    void* pkey_;  // EVP_PKEY
    std::string publicKey_;
};

}  // namespace kestrun
