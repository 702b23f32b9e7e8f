// digest.cpp -- MD5 and SHA-256 through OpenSSL's EVP interface, and hex.
#include "base/digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"

namespace kestrun {

namespace {

// The block in which files are read: large enough for few reads, small enough to stream.
constexpr std::size_t kFileBlockBytes = 128 * 1024;

// Names the algorithm in error texts; any kind other than Md5 is named SHA-256.
const char* NameOf(DigestKind kind) { return kind == DigestKind::Md5 ? "MD5" : "SHA-256"; }

// Each byte becomes two digits, high nibble first, so `digits` must hold 16 characters; the byte
// 0x3F gives "3F" or "3f", and the output is always twice the input's length.
std::string Hex(std::string_view bytes, const char* digits) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

}  // namespace

// The context is held as void*; the deleter casts it back to EVP_MD_CTX before freeing it.
void TDigest::Free::operator()(void* ctx) const { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

TDigest::TDigest(DigestKind kind) : kind_(kind), ctx_(EVP_MD_CTX_new()) {
    const EVP_MD* md = kind == DigestKind::Md5 ? EVP_md5() : EVP_sha256();
    // A null context or a failed init both throw; ctx_ is already constructed then, so its deleter
    // still frees the context.
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), md, nullptr) != 1)
        throw Error(std::string(NameOf(kind)) + " nicht verfügbar");
}

TDigest::~TDigest() = default;

void TDigest::Update(const void* data, std::size_t size) {
    // A zero-length update makes no call, so the empty reads at the end of a file pass through
    // harmlessly.
    if (size > 0 && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_.get()), data, size) != 1)
        throw Error(std::string(NameOf(kind_)) + " kann nicht berechnet werden");
}

std::string TDigest::Final() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // len comes back as the algorithm's size, 16 or 32, and only that many bytes of the buffer are
    // returned.
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), digest, &len) != 1)
        throw Error(std::string(NameOf(kind_)) + " kann nicht berechnet werden");
    return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string Md5(std::string_view bytes) {
    TDigest d(DigestKind::Md5);
    d.Update(bytes);
    return d.Final();
}

std::string Sha256(std::string_view bytes) {
    TDigest d(DigestKind::Sha256);
    d.Update(bytes);
    return d.Final();
}

std::string FileDigestOf(DigestKind kind, const std::string& path) {
    auto fail = [&](int err) -> Error {
        return Error("Die Datei \"" + path + "\" kann nicht gelesen werden: " + std::strerror(err));
    };
    // The unique_ptr closes the file on every exit, the throws included.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(platform::OpenForReading(path), &std::fclose);
    if (!file) throw fail(errno);
    TDigest digest(kind);
    std::vector<char> buffer(kFileBlockBytes);
    for (;;) {
        std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
        digest.Update(buffer.data(), n);
        // A short read ends the loop; ferror tells a read error from end of file, and EIO stands
        // in when errno was left at 0.
        if (n < buffer.size()) {
            // A folder opens but cannot be read (EISDIR): that is an error, not an empty file.
            if (std::ferror(file.get())) throw fail(errno ? errno : EIO);
            break;
        }
    }
    return digest.Final();
}

std::string HexUpper(std::string_view bytes) { return Hex(bytes, "0123456789ABCDEF"); }

std::string HexLower(std::string_view bytes) { return Hex(bytes, "0123456789abcdef"); }

}  // namespace kestrun
