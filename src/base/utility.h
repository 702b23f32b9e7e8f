// utility.h -- the utility unit: plain routines without state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrun {

// The path names an existing folder (a trailing separator is allowed).
bool DirExists(const std::string& path);

// Another instance started from the same executable path holds the single-instance lock.
// The first caller takes the lock and keeps it until its process ends.
bool IsAlreadyRunning(const std::string& exePath);
// The lock's file name: name + ".lock" while that fits in maxLength bytes; else the name's start,
// "~" and the SHA-256 of the whole name, so that every name still gets its own file. Empty when
// not even that fits.
std::string LockFileName(const std::string& name, std::size_t maxLength);

// Size in bytes of the entry at `path`; when no entry has exactly that name, of the first entry
// its last segment matches as a wildcard pattern. 0 for a folder; -1 when nothing matches.
std::int64_t GetFileSize64(const std::string& path);

// The folder part of a local path, "/" and "\" both taken as separators, without a trailing
// separator unless it is a root ("/", "C:\"); "." for a bare file name.
std::string FolderOfLocalPath(const std::string& path);

// Folder of the running executable, without a trailing separator (unless it is a root).
std::string GetExeDir();

// The last component of a path: what follows its last "/" or "\" (the whole path without one).
// Serves local paths and the manifest's paths ("\" only) alike.
std::string BareName(std::string_view path);

// '*' matches any run of characters, '?' exactly one; with ignoreAsciiCase the letters A to Z
// match their lower-case forms.
bool WildcardMatch(std::string_view pattern, std::string_view name, bool ignoreAsciiCase = false);

}  // namespace kestrun
