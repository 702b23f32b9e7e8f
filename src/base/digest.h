// digest.h -- MD5 and SHA-256 of bytes and of files, and the hexadecimal spelling of digests.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kestrun {

enum class DigestKind { Md5, Sha256 };

// A digest over bytes that come in chunks. Throws kestrun::Error when the algorithm is not
// available ("MD5 nicht verfügbar").
class TDigest {
public:
    explicit TDigest(DigestKind kind);
    ~TDigest();
    TDigest(const TDigest&) = delete;
    TDigest& operator=(const TDigest&) = delete;

    void Update(const void* data, std::size_t size);
    void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
    // The raw digest: 16 bytes for MD5, 32 for SHA-256. Ends the digest; no Update after it.
    std::string Final();

private:
    struct Free {
        void operator()(void* ctx) const;
    };
    DigestKind kind_;
    std::unique_ptr<void, Free> ctx_;  // EVP_MD_CTX
};

std::string Md5(std::string_view bytes);     // 16 raw bytes
std::string Sha256(std::string_view bytes);  // 32 raw bytes

// The digest of a file's bytes, read in blocks of 128 KiB so that no file is held whole.
// Throws kestrun::Error "Die Datei "<path>" kann nicht gelesen werden: <cause>"; a folder is an
// error, not an empty file.
std::string FileDigestOf(DigestKind kind, const std::string& path);

std::string HexUpper(std::string_view bytes);  // MD5 texts of the manifest and the packages
std::string HexLower(std::string_view bytes);  // SHA-256 texts and key ids

}  // namespace kestrun
