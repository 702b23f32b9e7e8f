// file_posix.cpp -- file names and file operations on POSIX systems: names are bytes, and the
// bytes are UTF-8, so a name and its path are the same text.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/posix.h"

namespace kestrun::platform {

namespace {

// Wrapping errno in generic_category lets callers compare the result against std::errc values.
std::error_code SystemError(int err) { return {err, std::generic_category()}; }

FileState StateFrom(const struct stat& st) {
    FileState s;
    s.id = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::uint64_t>(st.st_size);
    // Seconds are scaled and the nanoseconds added: tv_sec 2 with tv_nsec 5 gives 2000000005.
    s.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.changedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits.
    s.mode = static_cast<unsigned>(st.st_mode) & 07777u;
    return s;
}

}  // namespace

std::filesystem::path PathFromUtf8(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string Utf8FromPath(const std::filesystem::path& path) { return path.string(); }

// The "e" in the mode asks for close-on-exec, so programs started later do not inherit the stream.
std::FILE* OpenForReading(std::string_view utf8Name) { return std::fopen(std::string(utf8Name).c_str(), "rbe"); }

// Going through off_t rather than long lets the offset pass 2 GiB where off_t is 64-bit.
int SeekTo(std::FILE* file, std::uint64_t offset) { return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET); }

std::FILE* OpenForWriting(std::string_view utf8Name) { return std::fopen(std::string(utf8Name).c_str(), "wbe"); }

NewFile::~NewFile() {
    if (IsOpen()) ::close(static_cast<int>(handle_));
}

NewFile::NewFile(NewFile&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        // The descriptor this object already holds is closed before it takes over the other's, so
        // it is not leaked.
        if (IsOpen()) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
}

NewFile NewFile::Create(std::string_view utf8Name, FileAccess access, std::error_code& ec) {
    // open reduces this mode by the umask, so a Default file gets 0666 less the umask.
    const ::mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
    const std::string name(utf8Name);
    // O_EXCL with O_CREAT fails with EEXIST on any existing name, and O_NOFOLLOW refuses to go
    // through a symbolic link.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        ec = SystemError(errno);
        return {};
    }
    // The umask may have taken bits the owner needs; an owner-only file gets exactly its mode.
    if (access == FileAccess::OwnerOnly && ::fchmod(fd, mode) != 0) {
        // errno is saved before close and unlink, which could overwrite it. Because of O_EXCL the
        // name being unlinked was created by this call.
        ec = SystemError(errno);
        ::close(fd);
        ::unlink(name.c_str());
        return {};
    }
    ec.clear();
    return NewFile(fd);
}

std::error_code NewFile::WriteAll(const void* data, std::size_t n) {
    if (!IsOpen()) return SystemError(EBADF);
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t done = ::write(static_cast<int>(handle_), p, n);
        if (done < 0) {
            // An interrupted write retries the same bytes.
            if (errno == EINTR) continue;
            return SystemError(errno);
        }
        // A write of 0 bytes when n > 0 would loop forever, so it is reported as EIO.
        if (done == 0) return SystemError(EIO);
        p += done;
        n -= static_cast<std::size_t>(done);
    }
    return {};
}

std::error_code NewFile::FlushData() {
    if (!IsOpen()) return SystemError(EBADF);
    // FlushFileData's result is treated as an errno value, with 0 meaning success.
    if (const int err = FlushFileData(static_cast<int>(handle_)); err != 0) return SystemError(err);
    return {};
}

std::error_code NewFile::Close() {
    if (!IsOpen()) return {};
    // The handle is cleared before close, so neither the destructor nor a second Close touches the
    // descriptor again.
    const int fd = static_cast<int>(std::exchange(handle_, kNoHandle));
    // The descriptor is gone even when close reports an error; it must not be closed twice.
    if (::close(fd) != 0 && errno != EINTR) return SystemError(errno);
    return {};
}

std::error_code StateOf(std::FILE* file, FileState& state) {
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0) return SystemError(errno);
    state = StateFrom(st);
    return {};
}

std::error_code StateOf(std::string_view utf8Name, FileState& state) {
    struct stat st {};
    if (::stat(std::string(utf8Name).c_str(), &st) != 0) return SystemError(errno);
    // stat follows links, so a link to a regular file passes. A directory yields EISDIR; a FIFO,
    // device or socket yields EINVAL.
    if (!S_ISREG(st.st_mode)) return SystemError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    state = StateFrom(st);
    return {};
}

std::error_code SetPermissions(std::string_view utf8Name, unsigned mode) {
    // Only the low 12 bits are passed on: 0100755 becomes 0755.
    if (::chmod(std::string(utf8Name).c_str(), static_cast<::mode_t>(mode & 07777)) != 0) return SystemError(errno);
    return {};
}

}  // namespace kestrun::platform
