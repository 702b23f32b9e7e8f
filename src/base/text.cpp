// text.cpp -- UTF-8, Windows-1252 and UTF-7 conversions.
#include "base/text.h"

#include <cstdint>
#include <vector>

#include "platform/error.h"

namespace kestrun::text {

namespace {

// Windows-1252 0x80..0x9F; the five undefined bytes map to the C1 control of the same value.
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Encodes one code point as one to four UTF-8 bytes, with the length chosen by range. For example
// U+20AC (at least 0x800, below 0x10000) becomes E2 82 AC: 0xE0 | 0x2, then 0x80 | 0x02, then 0x80
// | 0x2C. It does not check for surrogates or values above U+10FFFF, so every caller in this file
// passes only code points it has already checked or combined.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Overlong forms, surrogates and values above U+10FFFF are not valid UTF-8.
long NextCodePoint(std::string_view bytes, std::size_t& i) {
    // b reads a byte as unsigned, so the lead and continuation masks compare against 0x80..0xFF
    // and not against negative chars.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    unsigned char lead = b(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int extra;
    char32_t cp;
    char32_t min;
    // The lead byte gives the count of continuation bytes and the smallest code point that length
    // may carry. A bare continuation byte (10xxxxxx), or a lead of 0xF8 and above, falls to the
    // else and fails.
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    // Every continuation byte must lie inside the text, so a sequence cut off at the end fails
    // without reading past it. i stays unchanged on each failure because it is only advanced once
    // all checks pass.
    if (i + static_cast<std::size_t>(extra) >= bytes.size()) return -1;
    for (int k = 1; k <= extra; ++k) {
        unsigned char c = b(i + static_cast<std::size_t>(k));
        if ((c & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (c & 0x3F);
    }
    // min rejects overlong forms: C0 80 would decode to 0, which is below 0x80, so it fails.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i += static_cast<std::size_t>(extra) + 1;
    return static_cast<long>(cp);
}

namespace {

// Throws on the first invalid sequence, so each conversion built on it refuses the whole text and
// does not replace bad bytes.
std::vector<char32_t> CodePoints(std::string_view utf8) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < utf8.size();) {
        long cp = NextCodePoint(utf8, i);
        if (cp < 0) throw Error("Der Text ist kein gültiges UTF-8.");
        out.push_back(static_cast<char32_t>(cp));
    }
    return out;
}


// RFC 2152 set D and the space: written as themselves.
bool DirectUtf7(char32_t c) {
    // The plus sign is not in this set because it opens a base64 run.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '\'': case '(': case ')': case ',': case '-': case '.': case '/': case ':': case '?': case ' ':
            return true;
        default:
            return false;
    }
}

[[noreturn]] void BadUtf7(std::string_view utf7) {
    throw Error("Ungültiger UTF-7-Text: \"" + std::string(utf7) + "\"");
}

}  // namespace

// The empty text counts as valid.
bool IsValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        if (NextCodePoint(bytes, i) < 0) return false;
    }
    return true;
}

std::string Cp1252ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        // Only 0x80..0x9F need the table; every other byte equals its code point. For example 0xE9
        // becomes U+00E9, which is written as C3 A9.
        char32_t cp = (c >= 0x80 && c < 0xA0) ? kCp1252High[c - 0x80] : c;
        AppendUtf8(out, cp);
    }
    return out;
}

std::string DecodeUtf8OrCp1252(std::string_view bytes) {
    std::string storage;
    std::string_view text = DecodeUtf8OrCp1252(bytes, storage);
    // The pointer comparison tells which buffer the view refers to. Decoded text is moved out of
    // storage, while valid UTF-8 is copied from bytes.
    return text.data() == storage.data() ? std::move(storage) : std::string(text);
}

std::string_view DecodeUtf8OrCp1252(std::string_view bytes, std::string& storage) {
    // The byte-order mark is dropped only when the rest is valid UTF-8. Otherwise the whole text,
    // mark included, is read as Windows-1252.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF" && IsValidUtf8(bytes.substr(3))) return bytes.substr(3);
    if (IsValidUtf8(bytes)) return bytes;
    storage = Cp1252ToUtf8(bytes);
    return storage;
}

std::string Utf7ToUtf8(std::string_view utf7) {
    std::string out;
    std::size_t i = 0;
    // high holds a high surrogate until its low half arrives. Any other character in between, or
    // the end of the text, makes the input malformed.
    char32_t high = 0;  // a pending high surrogate
    while (i < utf7.size()) {
        char c = utf7[i];
        if (static_cast<unsigned char>(c) >= 0x80) BadUtf7(utf7);
        if (c != '+') {
            if (high) BadUtf7(utf7);
            out += c;
            ++i;
            continue;
        }
        ++i;
        // "+-" stands for a literal plus sign and opens no run.
        if (i < utf7.size() && utf7[i] == '-') {
            if (high) BadUtf7(utf7);
            out += '+';
            ++i;
            continue;
        }
        std::uint32_t bits = 0;
        int nbits = 0;
        bool any = false;
        for (; i < utf7.size(); ++i) {
            int v = Base64Value(utf7[i]);
            if (v < 0) break;
            any = true;
            // Base64 digits add six bits each. Once 16 bits are gathered they form one UTF-16 code
            // unit, and only the leftover bits stay in bits. For example, in "+AOk-" the digits A,
            // O and k give 000000 001110 100100; the first 16 bits are 0x00E9 (é), and the 2
            // leftover bits are zero.
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
            nbits += 6;
            if (nbits >= 16) {
                nbits -= 16;
                auto unit = static_cast<char32_t>((bits >> nbits) & 0xFFFF);
                bits &= (1u << nbits) - 1;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (high) BadUtf7(utf7);
                    high = unit;
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    if (!high) BadUtf7(utf7);
                    AppendUtf8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
                    high = 0;
                } else {
                    if (high) BadUtf7(utf7);
                    AppendUtf8(out, unit);
                }
            }
        }
        // The run must end on a code unit boundary, padded with zero bits.
        if (!any || nbits >= 6 || bits != 0) BadUtf7(utf7);
        // A '-' after a run only ends it and is dropped. Any other character ends the run and is
        // read as plain text on the next pass.
        if (i < utf7.size() && utf7[i] == '-') ++i;
    }
    if (high) BadUtf7(utf7);
    return out;
}

std::optional<std::string> Utf8ToCp1252(std::string_view utf8) {
    if (!IsValidUtf8(utf8)) return std::nullopt;
    std::string out;
    for (char32_t cp : CodePoints(utf8)) {
        // Bytes below 0x80 and from 0xA0 to 0xFF equal their code points, so they are copied as
        // they are.
        if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
            out += static_cast<char>(cp);
            continue;
        }
        // Everything else is looked up among 0x80..0x9F: U+20AC becomes 0x80 and U+0081 stays
        // 0x81, while a character such as U+0100 makes the whole conversion fail.
        int found = -1;
        for (int k = 0; k < 32; ++k) {
            if (kCp1252High[k] == cp) found = k;
        }
        if (found < 0) return std::nullopt;
        out += static_cast<char>(0x80 + found);
    }
    return out;
}

std::string Utf8ToUtf7(std::string_view utf8, bool codeEdgeBlanks) {
    std::string out;
    std::vector<char32_t> cps = CodePoints(utf8);
    std::size_t lead = 0, trail = cps.size();
    // lead and trail bound the blanks that stay direct; blanks outside [lead, trail) are coded. A
    // text of only blanks gives lead = trail = size, so every blank is coded.
    if (codeEdgeBlanks) {
        while (lead < cps.size() && cps[lead] == ' ') ++lead;
        while (trail > lead && cps[trail - 1] == ' ') --trail;
    }
    auto direct = [&](std::size_t k) { return DirectUtf7(cps[k]) && (!codeEdgeBlanks || (k >= lead && k < trail)); };
    std::size_t i = 0;
    while (i < cps.size()) {
        if (direct(i)) {
            out += static_cast<char>(cps[i++]);
            continue;
        }
        // A '+' that would start a run is written as "+-"; a '+' met inside a run is base64-coded
        // along with its neighbours.
        if (cps[i] == '+') {
            out += "+-";
            ++i;
            continue;
        }
        out += '+';
        std::uint32_t bits = 0;
        int nbits = 0;
        // pushUnit appends 16 bits and writes out each complete group of six, so fewer than six
        // bits stay pending.
        auto pushUnit = [&](std::uint32_t unit) {
            bits = (bits << 16) | unit;
            nbits += 16;
            while (nbits >= 6) {
                nbits -= 6;
                out += kBase64Alphabet[(bits >> nbits) & 0x3F];
            }
            bits &= (1u << nbits) - 1;
        };
        for (; i < cps.size() && !direct(i); ++i) {
            char32_t cp = cps[i];
            // Code points above U+FFFF are written as a surrogate pair; for example U+1F600
            // becomes D83D and then DE00.
            if (cp >= 0x10000) {
                pushUnit(0xD800 + ((cp - 0x10000) >> 10));
                pushUnit(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                pushUnit(cp);
            }
        }
        // Leftover bits are padded with zero bits to a full digit, which the decoder requires. The
        // closing '-' is always written, so a following direct character that is also a base64
        // digit is not read into the run.
        if (nbits > 0) out += kBase64Alphabet[(bits << (6 - nbits)) & 0x3F];
        out += '-';
    }
    return out;
}

std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian, bool* valid) {
    auto unit = [&](std::size_t k) -> char32_t {
        auto b0 = static_cast<unsigned char>(bytes[k]), b1 = static_cast<unsigned char>(bytes[k + 1]);
        return bigEndian ? static_cast<char32_t>(b0 << 8 | b1) : static_cast<char32_t>(b1 << 8 | b0);
    };
    auto bad = [&](std::string& to) {
        AppendUtf8(to, 0xFFFD);
        if (valid) *valid = false;
    };
    if (valid) *valid = true;
    std::string out;
    out.reserve(bytes.size());
    std::size_t k = 0;
    for (; k + 1 < bytes.size(); k += 2) {
        char32_t u = unit(k);
        // A high surrogate pairs only with a low one in the next unit; for example 3D D8 00 DE,
        // read little-endian, gives U+1F600. An unpaired half becomes U+FFFD, and the unit after
        // it is read on its own.
        if (u >= 0xD800 && u <= 0xDBFF && k + 3 < bytes.size()) {
            char32_t low = unit(k + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                k += 2;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) {
            bad(out);
        } else {
            AppendUtf8(out, u);
        }
    }
    // An odd byte count leaves one byte over, and it also becomes U+FFFD.
    if (k < bytes.size()) bad(out);  // half a code unit at the end
    return out;
}

std::string Utf8ToUtf16(std::string_view utf8, bool bigEndian) {
    std::string out;
    out.reserve(utf8.size() * 2);
    auto put = [&](char32_t u) {
        // put writes a unit's two bytes in the chosen order. Every unit fits in 16 bits because
        // code points above U+FFFF are split into a pair first.
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    };
    for (char32_t cp : CodePoints(utf8)) {
        if (cp >= 0x10000) {
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

// Only A to Z are folded. Bytes from 0x80 up compare exactly, so letters outside ASCII must match
// byte for byte.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The values follow the order of kBase64Alphabet, so Base64Value(kBase64Alphabet[v]) == v for
// 0..63. The padding character '=' gives -1.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace kestrun::text
