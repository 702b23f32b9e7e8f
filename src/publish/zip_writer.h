// zip_writer.h -- writing the one-entry ZIP package of a published file.
#pragma once

#include <atomic>
#include <string>

namespace kestrun {

// Writes packagePath as a ZIP archive that holds `file` alone under `entryName`: Deflate at
// level 6, stored instead when Deflate does not make it smaller (an empty file is always
// stored), the UTF-8 flag for names outside ASCII, the file's time and Unix permission bits.
// The archive appears at packagePath only when complete. Throws kestrun::Error naming the file.
// Once `cancel` is set, a write in progress stops early with an error and leaves nothing.
void WriteSingleEntryZip(const std::string& file, const std::string& entryName, const std::string& packagePath,
                         const std::atomic<bool>* cancel = nullptr);

}  // namespace kestrun
