// version_info.h -- the version record that every Kestrun executable carries, read from the file.
#pragma once

#include <string>

namespace kestrun {

// Name of the ELF section that holds the record, and the record's first bytes.
inline constexpr const char* kVersionSection = ".kestrun.version";
inline constexpr char kVersionMagic[] = "KESTRUN-VERSION-1";  // followed by NUL-separated key/value pairs

// Reads the record embedded in the executable `file` without running it and returns its
// "FileVersion" text ("" when the record has none). Throws kestrun::Error when the file cannot
// be read or carries no readable record.
std::string ReadFileVersion(const std::string& file);

}  // namespace kestrun
