// file_windows.cpp -- file names and file operations on Windows: names are UTF-16 for the system
// and UTF-8 above this layer, converted at every call.
#include "platform/file.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "platform/win32.h"

namespace kestrun::platform {

std::wstring WideFromUtf8(std::string_view utf8) {
    if (utf8.empty()) return {};
    if (utf8.size() > static_cast<std::size_t>(INT_MAX)) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string Utf8FromWide(std::wstring_view wide) {
    if (wide.empty()) return {};
    if (wide.size() > static_cast<std::size_t>(INT_MAX)) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                        nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string WindowsErrorText(DWORD code) {
    wchar_t* buf = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf) text = Utf8FromWide(std::wstring_view(buf, n));
    if (buf) ::LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "Windows-Fehler " + std::to_string(code);
    return text;
}

std::error_code WindowsError(DWORD code) {
    switch (code) {
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return std::make_error_code(std::errc::file_exists);
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return std::make_error_code(std::errc::no_such_file_or_directory);
        case ERROR_ACCESS_DENIED: return std::make_error_code(std::errc::permission_denied);
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return std::make_error_code(std::errc::no_space_on_device);
        case ERROR_INVALID_HANDLE: return std::make_error_code(std::errc::bad_file_descriptor);
        default: return {static_cast<int>(code), std::system_category()};
    }
}

namespace {

// Sets errno from the last Windows error, as the POSIX twins of these calls leave it.
void SetErrnoFromWindows() {
    const std::error_code ec = WindowsError(::GetLastError());
    errno = ec.category() == std::generic_category() ? ec.value() : EIO;
}

// Opens a file through CreateFileW and hands it to the C runtime as a FILE*. Handles are not
// inherited (no SECURITY_ATTRIBUTES with bInheritHandle).
std::FILE* OpenAsStream(std::string_view utf8Name, DWORD access, DWORD disposition, int crtFlags, const char* mode) {
    const std::wstring name = WideFromUtf8(utf8Name);
    if (name.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    HANDLE h = ::CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        SetErrnoFromWindows();
        return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crtFlags | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        ::CloseHandle(h);
        errno = EMFILE;
        return nullptr;
    }
    std::FILE* f = ::_fdopen(fd, mode);
    if (!f) {
        const int err = errno;
        ::_close(fd);
        errno = err;
    }
    return f;
}

}  // namespace

std::filesystem::path PathFromUtf8(std::string_view utf8) { return std::filesystem::path(WideFromUtf8(utf8)); }

std::string Utf8FromPath(const std::filesystem::path& path) { return Utf8FromWide(path.native()); }

std::FILE* OpenForReading(std::string_view utf8Name) {
    return OpenAsStream(utf8Name, GENERIC_READ, OPEN_EXISTING, _O_RDONLY, "rb");
}

int SeekTo(std::FILE* file, std::uint64_t offset) {
    return ::_fseeki64(file, static_cast<__int64>(offset), SEEK_SET);
}

std::FILE* OpenForWriting(std::string_view utf8Name) {
    return OpenAsStream(utf8Name, GENERIC_WRITE, CREATE_ALWAYS, _O_WRONLY, "wb");
}

NewFile::~NewFile() {
    if (IsOpen()) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

NewFile::NewFile(NewFile&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        if (IsOpen()) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
}

NewFile NewFile::Create(std::string_view utf8Name, FileAccess access, std::error_code& ec) {
    // Windows has no umask; a file of the owner alone keeps other users out by its ACL inherited
    // from the folder (the user's own folders are private already), so both kinds are made alike.
    (void)access;
    const std::wstring name = WideFromUtf8(utf8Name);
    // CREATE_NEW fails on any existing entry, also a symbolic link (which it does not follow).
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = WindowsError(::GetLastError());
        return {};
    }
    ec.clear();
    return NewFile(reinterpret_cast<std::intptr_t>(h));
}

std::error_code NewFile::WriteAll(const void* data, std::size_t n) {
    if (!IsOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
        DWORD done = 0;
        if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), p, chunk, &done, nullptr))
            return WindowsError(::GetLastError());
        if (done == 0) return std::make_error_code(std::errc::io_error);
        p += done;
        n -= done;
    }
    return {};
}

std::error_code NewFile::FlushData() {
    if (!IsOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
    if (const DWORD err = FlushFileData(reinterpret_cast<HANDLE>(handle_)); err != 0) return WindowsError(err);
    return {};
}

std::error_code NewFile::Close() {
    if (!IsOpen()) return {};
    HANDLE h = reinterpret_cast<HANDLE>(std::exchange(handle_, kNoHandle));
    if (!::CloseHandle(h)) return WindowsError(::GetLastError());
    return {};
}

namespace {

// 100 ns ticks since 1601 -> nanoseconds since 1970.
std::int64_t UnixNs(const FILETIME& t) {
    const std::uint64_t ticks = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return (static_cast<std::int64_t>(ticks) - 116444736000000000LL) * 100;
}

std::error_code StateOfHandle(HANDLE h, FileState& state) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return WindowsError(::GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::make_error_code(std::errc::is_a_directory);
    FileState s;
    s.id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    s.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    s.modifiedNs = UnixNs(info.ftLastWriteTime);
    // The change time moves with every write and attribute change, also when a tool puts the
    // last-write time back; only the basic information carries it.
    FILE_BASIC_INFO basic{};
    if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
        FILETIME changed{};
        changed.dwLowDateTime = static_cast<DWORD>(basic.ChangeTime.QuadPart & 0xFFFFFFFF);
        changed.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart) >> 32);
        s.changedNs = UnixNs(changed);
    } else {
        s.changedNs = s.modifiedNs;
    }
    s.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444u : 0666u;
    state = s;
    return {};
}

}  // namespace

std::error_code StateOf(std::FILE* file, FileState& state) {
    const intptr_t h = ::_get_osfhandle(::_fileno(file));
    if (h == -1) return std::make_error_code(std::errc::bad_file_descriptor);
    return StateOfHandle(reinterpret_cast<HANDLE>(h), state);
}

std::error_code StateOf(std::string_view utf8Name, FileState& state) {
    const std::wstring name = WideFromUtf8(utf8Name);
    // FILE_FLAG_BACKUP_SEMANTICS opens a folder too, which is then refused as not a file.
    HANDLE h = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return WindowsError(::GetLastError());
    const std::error_code ec = StateOfHandle(h, state);
    ::CloseHandle(h);
    return ec;
}

std::error_code SetPermissions(std::string_view utf8Name, unsigned mode) {
    // Windows has no mode bits; its one bit, "read-only", would make the next update's rename over
    // the file fail (POSIX renames over a file without write permission), so nothing is changed.
    // The file must exist, as chmod would require.
    (void)mode;
    const std::wstring name = WideFromUtf8(utf8Name);
    if (::GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) return WindowsError(::GetLastError());
    return {};
}

}  // namespace kestrun::platform
