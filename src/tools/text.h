// text.h -- character-set conversions for files written by other programs.
#pragma once

#include <string>
#include <string_view>

namespace kestrun::text {

bool IsValidUtf8(std::string_view bytes);

// Windows-1252 bytes to UTF-8.
std::string Cp1252ToUtf8(std::string_view bytes);

// UTF-8 when the bytes are valid UTF-8 (a leading byte-order mark is dropped), else Windows-1252.
std::string DecodeUtf8OrCp1252(std::string_view bytes);

// Decodes UTF-7 (RFC 2152) to UTF-8; throws kestrun::Error on malformed input.
std::string Utf7ToUtf8(std::string_view utf7);

}  // namespace kestrun::text
