// text.h -- character-set conversions for files written by other programs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrun::text {

// Equal but for the case of the letters A to Z (file names on the download side, INI names).
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

bool IsValidUtf8(std::string_view bytes);

// The code point that starts at bytes[i], advancing i past it; -1 (i unchanged) when no valid
// UTF-8 sequence starts there.
long NextCodePoint(std::string_view bytes, std::size_t& i);

// Windows-1252 bytes to UTF-8.
std::string Cp1252ToUtf8(std::string_view bytes);

// UTF-8 when the bytes are valid UTF-8 (a leading byte-order mark is dropped), else Windows-1252.
std::string DecodeUtf8OrCp1252(std::string_view bytes);
// The same without a copy of valid UTF-8: the result views `bytes`, or `storage` when the
// bytes had to be decoded from Windows-1252.
std::string_view DecodeUtf8OrCp1252(std::string_view bytes, std::string& storage);

// Decodes UTF-7 (RFC 2152) to UTF-8; throws kestrun::Error on malformed input.
std::string Utf7ToUtf8(std::string_view utf7);

// UTF-8 to Windows-1252; nullopt when a character has no Windows-1252 form (or the input is
// not valid UTF-8).
std::optional<std::string> Utf8ToCp1252(std::string_view utf8);

// UTF-8 to UTF-7 (RFC 2152), every character outside printable ASCII in base64 runs. With
// codeEdgeBlanks, blanks at either end go into base64 too, so that a reader that trims the
// text keeps them. Throws kestrun::Error when the input is not valid UTF-8.
std::string Utf8ToUtf7(std::string_view utf8, bool codeEdgeBlanks = false);

// UTF-16 (without byte-order mark) to UTF-8. A cut or unpaired code unit becomes U+FFFD and
// clears *valid when given.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian, bool* valid = nullptr);

// UTF-8 to UTF-16 (without byte-order mark); throws kestrun::Error when the input is not valid UTF-8.
std::string Utf8ToUtf16(std::string_view utf8, bool bigEndian);

// The base64 alphabet (RFC 4648), shared by UTF-7 and the signature file.
inline constexpr const char* kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of one base64 digit, or -1 for any other character.
int Base64Value(char c);

}  // namespace kestrun::text
