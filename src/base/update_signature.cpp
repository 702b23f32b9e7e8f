// update_signature.cpp -- reading and writing the signature file, and base64.
#include "base/update_signature.h"

#include <vector>

#include "base/digest.h"
#include "base/text.h"
#include "platform/error.h"

namespace kestrun {

namespace {

// Starts the signed message; SignedMessage follows it with a NUL byte, the sequence and the
// digest.
constexpr const char* kContext = "Kestrun update manifest signature v1";

// Accepts only 0-9 and lower-case a-f. 'A' gives -1, so it fails HexDecode.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Lower-case hex only, so that one digest has one spelling.
std::string HexDecode(std::string_view text, std::size_t bytes, const char* what) {
    // The length must be exactly two digits per byte, for example 16 for the 8-byte key ID.
    if (text.size() != 2 * bytes) {
        throw Error(std::string(what) + " muss " + std::to_string(2 * bytes) + " Hexadezimalziffern haben");
    }
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0) throw Error(std::string(what) + " enthält andere Zeichen als 0-9 und a-f");
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

std::uint64_t ParseSequence(std::string_view text) {
    // Allows at most 20 digits, the length of UINT64_MAX, and no leading zero except in the single
    // "0".
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0'))
        throw Error("Die Folgenummer ist keine Dezimalzahl ohne führende Nullen");
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw Error("Die Folgenummer ist keine Dezimalzahl ohne führende Nullen");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value * 10 + digit overflows exactly when value > (UINT64_MAX - digit) / 10. So
        // 18446744073709551615 is accepted, and 18446744073709551616 fails at its last digit.
        if (value > (UINT64_MAX - digit) / 10) throw Error("Die Folgenummer ist zu groß");
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    // Each group of three bytes gives four digits, and a short last group is padded with '='. For
    // example "M" gives "TQ==".
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out += text::kBase64Alphabet[(n >> 18) & 63];
        out += text::kBase64Alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? text::kBase64Alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? text::kBase64Alphabet[n & 63] : '=';
    }
    return out;
}

std::string Base64Decode(std::string_view text) {
    // The empty text is refused as well, so an empty signature cannot be read.
    if (text.empty() || text.size() % 4 != 0) throw Error("Kein gültiges Base64 (die Länge ist kein Vielfaches von 4)");
    std::size_t pad = 0;
    // pad counts one or two '=' at the end. A '=' anywhere else is not a base64 digit and fails.
    if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            int v = 0;
            if (last && k >= 4 - pad) {
                if (c != '=') throw Error("Kein gültiges Base64");
            } else {
                v = text::Base64Value(c);
                if (v < 0) throw Error("Kein gültiges Base64 (unerlaubtes Zeichen)");
            }
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        out += static_cast<char>((n >> 16) & 0xFF);
        // A padded last group yields two bytes for one '=' and one byte for two. For example
        // "TQ==" gives "M", while "TR==" leaves set bits under the padding and is refused.
        if (!last || pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (!last || pad < 1) out += static_cast<char>(n & 0xFF);
        // Bits under the padding must be zero, so that every value has exactly one spelling.
        if (last && ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)))
            throw Error("Kein gültiges Base64 (Füllbits gesetzt)");
    }
    return out;
}

// The message is the context text, a NUL, the sequence as eight big-endian bytes (1 gives seven
// zero bytes, then 0x01), and the raw digest bytes.
std::string SignedMessage(std::uint64_t sequence, std::string_view digest) {
    std::string msg(kContext);
    msg += '\0';
    for (int shift = 56; shift >= 0; shift -= 8) msg += static_cast<char>((sequence >> shift) & 0xFF);
    msg += digest;
    return msg;
}

// Writes the five lines in the order ReadSignatureFile demands, each ending in LF. The reader
// accepts the digest only as lower-case hex.
std::string WriteSignatureFile(const TUpdateSignature& sig) {
    return std::string(kSignatureHeader) + "\n" + "sequence " + std::to_string(sig.sequence) + "\n" + "sha256 " +
           HexLower(sig.digest) + "\n" + "key " + sig.keyId + "\n" + "signature " + Base64Encode(sig.signature) +
           "\n";
}

TUpdateSignature ReadSignatureFile(std::string_view text) {
    // The size cap is checked before the text is split.
    if (text.size() > kMaxSignatureFileBytes)
        throw Error("Die Signaturdatei ist länger als " + std::to_string(kMaxSignatureFileBytes) + " Bytes");
    std::vector<std::string_view> lines;
    // Lines end at LF, with an optional CR before it stripped. A final LF starts no further line,
    // so "a\n" is one line, but a blank line at the end counts and makes the line count wrong.
    while (!text.empty()) {
        auto end = text.find('\n');
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(end == text.size() ? end : end + 1);
    }
    if (lines.empty() || lines[0] != kSignatureHeader) {
        throw Error(std::string("Die Signaturdatei beginnt nicht mit \"") + kSignatureHeader + "\"");
    }
    static const char* const names[] = {"sequence", "sha256", "key", "signature"};
    // The file must hold the header plus four fields, in the fixed order of names.
    if (lines.size() != 5) throw Error("Die Signaturdatei muss genau 5 Zeilen haben, nicht " + std::to_string(lines.size()));
    std::string_view values[4];
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string prefix = std::string(names[i]) + " ";
        // Each prefix is the name and one space, matched case-sensitively. Extra spaces stay in
        // the value and make its parsing fail.
        if (lines[i + 1].substr(0, prefix.size()) != prefix) {
            throw Error("Zeile " + std::to_string(i + 2) + " der Signaturdatei beginnt nicht mit \"" + prefix + "\"");
        }
        values[i] = lines[i + 1].substr(prefix.size());
    }
    TUpdateSignature sig;
    sig.sequence = ParseSequence(values[0]);
    sig.digest = HexDecode(values[1], kDigestBytes, "Der SHA-256-Wert");
    sig.keyId = std::string(values[2]);
    // The key ID is kept as text. Decoding only checks that it is 16 lower-case hex digits, and
    // the decoded bytes are dropped.
    HexDecode(values[2], 8, "Die Schlüssel-ID");
    sig.signature = Base64Decode(values[3]);
    // Base64Decode accepts any length, so the signature's size is checked here.
    if (sig.signature.size() != kSignatureBytes)
        throw Error("Die Signatur muss " + std::to_string(kSignatureBytes) + " Bytes lang sein");
    return sig;
}

}  // namespace kestrun
