// posix.h -- what the POSIX implementation files of the platform layer share. Nothing outside
// src/platform includes it.
#pragma once

namespace kestrun::platform {

// Flushes the data of the open file `fd` to the disk (fdatasync), so that a rename after it
// cannot expose an empty or partial file after a power cut. Returns 0, else the errno.
int FlushFileData(int fd);

}  // namespace kestrun::platform
