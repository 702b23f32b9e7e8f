// file.h -- file names and the few file operations whose system calls differ between systems.
// Above the platform layer every file name is UTF-8 text; it becomes a std::filesystem::path
// only through PathFromUtf8, and a path becomes text again only through Utf8FromPath.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrun::platform {

// The path of a UTF-8 file name. A plain std::string -> path conversion reads the text in the
// system's narrow encoding (on Windows the ANSI code page, which garbles "Grüße"); this one
// always reads UTF-8.
std::filesystem::path PathFromUtf8(std::string_view utf8);
// The UTF-8 text of a path: the inverse of PathFromUtf8.
std::string Utf8FromPath(const std::filesystem::path& path);

// Opens a file for binary reading by its UTF-8 name. nullptr, with errno set, when the system
// refuses. Programs started later do not inherit the file.
std::FILE* OpenForReading(std::string_view utf8Name);
// Moves a stream of OpenForReading to byte `offset`, files over 2 GiB included; 0 on success.
int SeekTo(std::FILE* file, std::uint64_t offset);
// Creates or truncates a file for binary writing by its UTF-8 name (the default permissions of
// a new file). nullptr, with errno set, when the system refuses. Not inherited either.
std::FILE* OpenForWriting(std::string_view utf8Name);

// Who may use a file this process creates.
enum class FileAccess {
    Default,    // as the user's programs create files: on POSIX mode 0666 less the umask
    OwnerOnly,  // the owner alone, whatever the umask says: on POSIX exactly mode 0600
};

// A file this process created itself, written unbuffered. Closed (without a flush) when it goes
// out of scope. The error codes carry the system's cause; their message() is the system's text.
class NewFile {
public:
    NewFile() = default;
    ~NewFile();
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Creates the file `utf8Name` for writing. Fails with std::errc::file_exists when an entry of
    // that name exists already, also a symbolic link (which is not followed): a file someone
    // else made is never reused or overwritten. Programs started later do not inherit it.
    static NewFile Create(std::string_view utf8Name, FileAccess access, std::error_code& ec);

    bool IsOpen() const { return handle_ != kNoHandle; }
    // Writes all n bytes (retrying short writes and interruptions).
    std::error_code WriteAll(const void* data, std::size_t n);
    // The data written so far reaches the disk before this returns (fdatasync on POSIX), so that
    // a rename after it cannot expose an empty or partial file after a power cut.
    std::error_code FlushData();
    // Closes the file; the error of the close itself (a delayed write error) is reported.
    std::error_code Close();

private:
    static constexpr std::intptr_t kNoHandle = -1;
    explicit NewFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = kNoHandle;  // a descriptor on POSIX, a HANDLE on Windows
};

// What tells whether a file changed between two looks at it.
struct FileState {
    std::uint64_t id = 0;  // the file's identity on its volume (inode, file index)
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;  // last write, nanoseconds since 1970
    std::int64_t changedNs = 0;   // last change of content or attributes, where the system keeps it
    unsigned mode = 0;            // Unix permission bits; on systems without them what they can express
    bool operator==(const FileState&) const = default;
};
// The state of a file open for reading (see OpenForReading).
std::error_code StateOf(std::FILE* file, FileState& state);
// The state of the regular file `utf8Name`, following symbolic links; anything else fails.
std::error_code StateOf(std::string_view utf8Name, FileState& state);

// Sets the permission bits of the file `utf8Name` to `mode` (Unix bits, e.g. 0755 & ~umask;
// see CurrentUmask in os.h). Systems without such bits take what they can express.
std::error_code SetPermissions(std::string_view utf8Name, unsigned mode);

}  // namespace kestrun::platform
