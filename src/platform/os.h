// os.h -- the operating-system services the modules need, behind one small interface.
// Every operating-system #ifdef of the project stays inside src/platform. Its siblings: file.h
// (UTF-8 file names, creating and flushing files), tcp.h (a TCP connection), ui_handover.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun::platform {

// Full path of the running executable, as the system reports it.
std::string ExecutablePath();

// The updater's own file name: "Kestrun.exe" on Windows, "kestrun" elsewhere.
std::string UpdaterFileName();

// The system-wide named lock of the single-instance test, `name` at most NamedLockMaxLength()
// bytes (LockFileName of base/utility.h fits any name). Acquired: this process holds it until it
// ends. HeldElsewhere: another running process holds it. Failed: no lock could be made.
enum class LockResult { Acquired, HeldElsewhere, Failed };
LockResult TakeNamedLock(const std::string& name);
// The longest lock name this system takes: the lock folder's limit for a file name.
std::size_t NamedLockMaxLength();

// A top-level window whose window class is `className` exists on this desktop.
bool TopLevelWindowExists(const std::string& className);

// The desktop's open action: an executable file starts as a detached process without
// arguments; any other file goes to the desktop's opener. The outcome is not reported.
void OpenWithDesktop(const std::string& path);

// Renames `from` to `to`, replacing `to`. False when the system refused.
bool RenameFile(const std::string& from, const std::string& to);

// Replaces the content of `path` through a temporary file in the same folder and a rename, so
// that a crash never leaves a half-written file; the file and its folder are flushed, so the new
// content survives a power cut once the call returns. The temporary file is named like the
// updater's others (".kestrun-*.tmp"), so a killed write's leftover is removed with them.
// Keeps an existing file's permissions. Throws kestrun::Error naming the file.
void ReplaceFileContent(const std::string& path, std::string_view bytes);

// Flushes a folder's entries to the disk (fsync on the folder): renames and new files in it
// survive a power cut from then on. Throws kestrun::Error naming the folder.
void FlushFolder(const std::string& folder);

// The process's file mode creation mask, read without changing it (0 where the system has none).
unsigned CurrentUmask();

// Standard output is a terminal (not a file or a pipe).
bool StdoutIsTerminal();

// Standard input, output and error carry the program's bytes unchanged: on Windows the C runtime
// would otherwise put a CR before each LF, so the texts (and the history written to standard
// output) are byte for byte those of Linux. Nothing to do on POSIX systems.
void UseBinaryStandardStreams();

// Today's date in the user's short date format, without a time.
std::string ShortDateToday();
// Parses a date (and optional time) written in the user's format; nullopt when it is no date.
std::optional<std::tm> ParseLocalDateTime(const std::string& text);

}  // namespace kestrun::platform
