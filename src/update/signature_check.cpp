// signature_check.cpp -- verifying a manifest's signature, and the stored sequence number that
// keeps an older publication from being installed again.
#include "update/signature_check.h"

#include <algorithm>

#include "base/update_signature.h"
#include "platform/error.h"
#include "platform/os.h"
#include "tools/transfer_caps.h"
#include "tools/http_client.h"
#include "tools/signature_verify.h"
#include "update/dm_update.h"
#include "update/update_state.h"

namespace kestrun {

namespace {

// Checks a fetched "Update.inf" against a detached signature file and the keys configured under
// UpdatePublicKey, and keeps the highest accepted publication sequence number so that an older
// signed manifest is refused. VerifyManifest fetches "<manifest URL>.sig", parses the keys, and
// hands both to CheckManifestSignature with StoredSequence as the lower bound. The caller stores
// the returned number through AcceptSequence only once it acts on the manifest. StoredSequence
// reads the updater's state file and falls back to the old "Kestrun.ini" value. Failures are
// rethrown nested, so the message reads from the outer reason down to the cause.
std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

// Items are trimmed and empty ones skipped, so "A, ,B" yields two keys and an empty or blank list
// yields none; `start <= list.size()` lets the last item, after the final comma, be read too.
std::vector<std::string> ParsePublicKeys(const std::string& list) {
    std::vector<std::string> keys;
    std::size_t start = 0;
    while (start <= list.size()) {
        auto end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string item = Trim(list.substr(start, end - start));
        start = end + 1;
        if (item.empty()) continue;
        std::string raw;
        try {
            raw = Base64Decode(item);
        } catch (...) {
        }
        // A decode exception leaves `raw` empty, so bad base64 and a key of the wrong length end
        // in the same error.
        if (raw.size() != kPublicKeyBytes) {
            throw Error(std::string(kPublicKeyKey) + " in Kestrun.ini: \"" + item +
                        "\" ist kein öffentlicher Ed25519-Schlüssel (44 Zeichen Base64)");
        }
        keys.push_back(raw);
    }
    return keys;
}

std::uint64_t CheckManifestSignature(std::string_view manifest, std::string_view sigFile,
                                     const std::vector<std::string>& keys, std::uint64_t lowest) {
    TUpdateSignature sig;
    try {
        sig = ReadSignatureFile(sigFile);
    } catch (...) {
        std::throw_with_nested(Error("Die Signaturdatei hat kein gültiges Format"));
    }
    // The key is picked by its fingerprint matching the key id in the signature file; the first
    // match is used.
    const auto key = std::find_if(keys.begin(), keys.end(),
                                  [&](const std::string& k) { return KeyFingerprint(k) == sig.keyId; });
    if (key == keys.end()) {
        throw Error("Die Signatur stammt vom Schlüssel " + sig.keyId + ", der nicht in " + kPublicKeyKey + " steht");
    }
    // The digest of the exact bytes is compared before the Ed25519 check; the signed message binds
    // sequence and digest together, so neither can be swapped alone.
    if (Sha256(manifest) != sig.digest) {
        throw Error("Update.inf passt nicht zu seiner Signatur (der SHA-256-Wert weicht ab)");
    }
    if (!VerifyEd25519(*key, SignedMessage(sig.sequence, sig.digest), sig.signature)) {
        throw Error("Die Signatur ist ungültig");
    }
    // Only after the signature holds: an unsigned number says nothing.
    if (sig.sequence < lowest) {
        throw Error("Das Update ist älter als das zuletzt angenommene (Folgenummer " + std::to_string(sig.sequence) +
                    " < " + std::to_string(lowest) + ") und wird als Rückschritt abgelehnt");
    }
    return sig.sequence;
}

// A value of only spaces or tabs counts as no keys configured.
bool TdmUpdate::SignatureRequired() const { return !Trim(UpdatePublicKey).empty(); }

// A number in the state file always wins, even when "Kestrun.ini" holds a higher one.
std::uint64_t TdmUpdate::StoredSequence() {
    if (const auto stored = TUpdateState(LocalRoot()).Sequence()) return *stored;
    return SequenceInConfig();
}

// Where earlier versions kept the number; a release that ships "Kestrun.ini" replaces it, so it
// only seeds the state file.
std::uint64_t TdmUpdate::SequenceInConfig() {
    std::string text;
    {
        TIniSession session(Ini);
        text = Trim(Ini.ReadString(kSection, kSequenceKey, ""));
    }
    // Read as 0 a damaged value would let any older publication in again.
    return text.empty() ? 0 : ParseStoredSequence(text, kConfigFileName);
}

// The signature download is capped at kMaxSignatureFileBytes, and the connection is closed when
// the guard leaves scope.
std::uint64_t TdmUpdate::VerifyManifest(const std::string& manifestUrl, std::string_view manifest) {
    const std::string sigUrl = manifestUrl + ".sig";
    try {
        const std::vector<std::string> keys = ParsePublicKeys(UpdatePublicKey);
        std::string sigFile;
        try {
            TDisconnectGuard connection(*IdHTTP1);
            sigFile = IdHTTP1->Get(sigUrl, static_cast<std::int64_t>(kMaxSignatureFileBytes));
        } catch (const std::exception&) {
            std::throw_with_nested(Error("Die Signatur " + sigUrl + " kann nicht geholt werden"));
        }
        return CheckManifestSignature(manifest, sigFile, keys, StoredSequence());
    } catch (const std::exception&) {
        std::throw_with_nested(Error("Update.inf von " + manifestUrl + " wird nicht angenommen"));
    }
}

// The stored number never goes down. For example, with a stored 7 and a sequence of 5 nothing is
// written; with nothing stored, 9 in the ini and a sequence of 8, 9 is written.
void TdmUpdate::AcceptSequence(std::uint64_t sequence) {
    TUpdateState state(LocalRoot());
    const auto stored = state.Sequence();
    if (stored && sequence <= *stored) return;
    // The first write takes over what "Kestrun.ini" still holds.
    state.SetSequence(std::max(sequence, stored ? *stored : SequenceInConfig()));
}

ExpectedContent TdmUpdate::SignedSelfUpdateContent() {
    const std::string name = platform::UpdaterFileName();
    try {
        const std::string url = ManifestURL();
        std::string manifest;
        {
            TDisconnectGuard connection(*IdHTTP1);
            manifest = IdHTTP1->Get(url, kMaxManifestBytes);
        }
        const std::uint64_t sequence = VerifyManifest(url, manifest);
        const std::string own = "\\" + name;
        // The updater's own line is looked for as "\" plus its file name. The sequence is accepted
        // only when that line is found; otherwise the run throws and nothing is stored.
        for (const TManifestLine& line : ParseManifest(manifest)) {
            if (line.path != own) continue;
            AcceptSequence(sequence);
            return ExpectedContent{line.md5, line.size};
        }
        throw Error("Das signierte Update.inf von " + url + " hat keine Zeile " + own);
    } catch (const std::exception&) {
        std::throw_with_nested(Error(name + " wird nicht aktualisiert: nichts bestätigt die neue Datei"));
    }
}

}  // namespace kestrun
