// zip_writer.h -- writing the one-entry ZIP package of a published file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kestrun {

// The bytes a package was made from: their MD5 (32 upper-case hexadecimal digits) and count.
struct PackedContent {
    std::string md5;
    std::uint64_t size = 0;
};

// Writes packagePath as a ZIP archive that holds `file` alone under `entryName`: Deflate at
// level 6, stored instead when Deflate does not make it smaller (an empty file is always
// stored), the UTF-8 flag for names outside ASCII, the file's time and Unix permission bits.
// The archive appears at packagePath only when complete. Returns the MD5 and size of the very
// bytes the entry holds, read once for both, so a manifest line made from them always agrees
// with the package; a file that changes while it is read is read again. Throws kestrun::Error
// naming the file. Once `cancelled` answers true, a write in progress stops early with an error
// and leaves nothing.
PackedContent WriteSingleEntryZip(const std::string& file, const std::string& entryName,
                                  const std::string& packagePath, const std::function<bool()>& cancelled = {});

}  // namespace kestrun
