// win32.h -- what the Windows implementation files of the platform layer share: the Windows
// headers without their worst macros, and UTF-8 <-> UTF-16 at every Windows call. Nothing outside
// src/platform includes it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

namespace kestrun::platform {

// UTF-8 -> UTF-16 and back. Invalid sequences become U+FFFD rather than failing.
std::wstring WideFromUtf8(std::string_view utf8);
std::string Utf8FromWide(std::wstring_view wide);

// The system's message for a Windows error code, in UTF-8, without the trailing line break.
std::string WindowsErrorText(DWORD code);

// A std::error_code for a Windows error: the errno-like generic code where one fits (so that
// comparisons such as `ec == std::errc::file_exists` hold), else the system category.
std::error_code WindowsError(DWORD code);

// Flushes the data of the open file to the disk (FlushFileBuffers), so that a rename after it
// cannot expose an empty or partial file after a power cut. Returns 0, else the Windows error.
DWORD FlushFileData(HANDLE file);

}  // namespace kestrun::platform
