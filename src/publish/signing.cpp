// signing.cpp -- the publisher's Ed25519 key: loading, generating and signing through OpenSSL.
#include "publish/signing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/error.h"
#include "platform/file.h"
#include "tools/signature_verify.h"

namespace kestrun {

namespace {

using Md = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// An encrypted key would make OpenSSL ask on the terminal; we refuse it instead.
int NoPassword(char*, int, int, void*) { return -1; }

// OpenSSL writes into the buffer and sets len to the bytes it wrote; any length other than
// kPublicKeyBytes is refused.
std::string RawPublicKey(EVP_PKEY* pkey) {
    std::string raw(kPublicKeyBytes, '\0');
    std::size_t len = raw.size();
    if (EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 ||
        len != kPublicKeyBytes)
        throw Error("Der öffentliche Schlüssel kann nicht gelesen werden");
    return raw;
}

}  // namespace

// Takes ownership of pkey only once construction succeeds; if reading the public key throws, the
// destructor does not run and the caller must free the key.
TSigningKey::TSigningKey(void* pkey) : pkey_(pkey), publicKey_(RawPublicKey(static_cast<EVP_PKEY*>(pkey))) {}

TSigningKey::~TSigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

std::shared_ptr<const TSigningKey> TSigningKey::Load(const std::string& pemFile) {
    std::ifstream in(platform::PathFromUtf8(pemFile), std::ios::binary);
    if (!in) throw Error("Die Schlüsseldatei " + pemFile + " kann nicht gelesen werden");
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only bad() is checked: reading to the end sets eof and fail as a matter of course.
    if (in.bad()) throw Error("Die Schlüsseldatei " + pemFile + " kann nicht gelesen werden");
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    // With NoPassword as the callback, an encrypted key yields null here and gets the same error
    // as a file without a key.
    EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassword, nullptr) : nullptr;
    if (!pkey) throw Error("Die Schlüsseldatei " + pemFile + " enthält keinen unverschlüsselten privaten Schlüssel (PEM)");
    if (EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(pkey);
        throw Error("Der Schlüssel in " + pemFile + " ist kein Ed25519-Schlüssel");
    }
    // If construction or allocation throws, the key is freed here, since no TSigningKey owns it
    // yet.
    try {
        return std::shared_ptr<const TSigningKey>(new TSigningKey(pkey));
    } catch (...) {
        EVP_PKEY_free(pkey);
        throw;
    }
}

std::shared_ptr<const TSigningKey> TSigningKey::Generate(const std::string& pemFile) {
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    // Short-circuits, so keygen runs only on a context that was created and initialised; the
    // context is freed either way.
    const bool made = kctx && EVP_PKEY_keygen_init(kctx) == 1 && EVP_PKEY_keygen(kctx, &pkey) == 1;
    EVP_PKEY_CTX_free(kctx);
    if (!made) throw Error("Es kann kein Ed25519-Schlüssel erzeugt werden");
    std::shared_ptr<const TSigningKey> key;
    try {
        // The object is built before any file is written, so a key whose public part cannot be
        // read leaves no file behind; from here on the shared pointer frees the key.
        key.reset(new TSigningKey(pkey));
    } catch (...) {
        EVP_PKEY_free(pkey);
        throw;
    }

    Bio mem(BIO_new(BIO_s_mem()), &BIO_free);
    // Written without a cipher, so the file is unencrypted, as Load requires.
    if (!mem || PEM_write_bio_PrivateKey(mem.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw Error("Der Schlüssel kann nicht als PEM geschrieben werden");
    char* data = nullptr;
    // data points into the memory BIO and stays valid only while mem lives, which covers the write
    // below.
    const long size = BIO_get_mem_data(mem.get(), &data);

    // Created exclusively: an existing key (perhaps the only copy of one in use) is never overwritten.
    std::error_code ec;
    platform::NewFile file = platform::NewFile::Create(pemFile, platform::FileAccess::OwnerOnly, ec);
    if (!file.IsOpen()) {
        if (ec == std::errc::file_exists)
            throw Error("Die Schlüsseldatei " + pemFile + " gibt es schon; sie wird nicht überschrieben");
        throw Error("Die Schlüsseldatei " + pemFile + " kann nicht angelegt werden: " + ec.message());
    }
    ec = file.WriteAll(data, static_cast<std::size_t>(size));
    if (!ec) ec = file.FlushData();
    // A close error is reported only when writing and flushing went well.
    if (const std::error_code closed = file.Close(); !ec) ec = closed;
    if (ec) {
        std::error_code ignored;
        // The file was just created by this call, so removing it cannot touch another key.
        std::filesystem::remove(platform::PathFromUtf8(pemFile), ignored);
        throw Error("Die Schlüsseldatei " + pemFile + " kann nicht geschrieben werden: " + ec.message());
    }
    return key;
}

std::string TSigningKey::Sign(std::string_view message) const {
    std::string sig(kSignatureBytes, '\0');
    std::size_t len = sig.size();
    Md ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 signs in one step with no separate digest, hence the null digest type.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_)) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        len != kSignatureBytes)
        throw Error("Die Signatur kann nicht erzeugt werden");
    return sig;
}

std::string TSigningKey::SignatureFileFor(std::string_view manifest, std::uint64_t sequence) const {
    TUpdateSignature sig;
    sig.sequence = sequence;
    sig.digest = Sha256(manifest);
    sig.keyId = KeyFingerprint(publicKey_);
    // The signature covers the message built from the sequence and the manifest's SHA-256 digest,
    // not the manifest bytes themselves.
    sig.signature = Sign(SignedMessage(sequence, sig.digest));
    return WriteSignatureFile(sig);
}

}  // namespace kestrun
