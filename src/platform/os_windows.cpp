// os_windows.cpp -- the operating-system services on Windows, through the Win32 API with UTF-16
// names: executable path, named mutex, starting programs through the shell, renaming with
// MoveFileExW, safe file replacement and the user's short date format.
#include "platform/os.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/terminal.h"
#include "platform/win32.h"

#include <shellapi.h>  // after windows.h (win32.h), which it needs

namespace kestrun::platform {

namespace fs = std::filesystem;

std::string ExecutablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return Utf8FromWide(buf);
        }
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

std::string UpdaterFileName() { return "Kestrun.exe"; }

// A mutex name may be as long as a path (MAX_PATH characters, counted in UTF-16 units; a UTF-8
// name of that many bytes is never longer).
std::size_t NamedLockMaxLength() { return MAX_PATH; }

LockResult TakeNamedLock(const std::string& name) {
    // The lock is a named mutex of this session: its existence says that a process holds it,
    // and it goes when the last handle closes, at the latest when the holder ends. The handle
    // is not inherited and stays open until this process ends.
    if (name.empty()) return LockResult::Failed;
    std::string mutexName = name;
    // LockFileName (base/utility.h) gives a lock file's name; the mutex is named as the program
    // always named it, after the executable's path alone.
    constexpr std::string_view suffix = ".lock";
    if (mutexName.size() > suffix.size() && mutexName.compare(mutexName.size() - suffix.size(), suffix.size(), suffix) == 0)
        mutexName.resize(mutexName.size() - suffix.size());
    const std::wstring wide = WideFromUtf8(mutexName);
    HANDLE h = ::CreateMutexW(nullptr, FALSE, wide.c_str());
    const DWORD err = ::GetLastError();
    if (!h) return err == ERROR_ACCESS_DENIED ? LockResult::HeldElsewhere : LockResult::Failed;
    if (err == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(h);
        return LockResult::HeldElsewhere;
    }
    return LockResult::Acquired;  // the handle stays open until exit
}

void OpenWithDesktop(const std::string& path) {
    // The shell's "open" verb: an executable starts (in its own folder, without arguments),
    // any other file goes to the program registered for its type.
    const fs::path p = fs::absolute(PathFromUtf8(path)).lexically_normal();
    const std::wstring folder = p.parent_path().native();
    ::ShellExecuteW(nullptr, L"open", p.c_str(), nullptr, folder.empty() ? nullptr : folder.c_str(), SW_SHOWNORMAL);
}

bool RenameFile(const std::string& from, const std::string& to) {
    // Replaces `to`. A running executable cannot be overwritten or deleted, but it can be moved
    // aside within its volume: that is how the updater replaces itself.
    return ::MoveFileExW(WideFromUtf8(from).c_str(), WideFromUtf8(to).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

unsigned CurrentUmask() { return 0; }

bool StdoutIsTerminal() {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return out && out != INVALID_HANDLE_VALUE && ::GetFileType(out) == FILE_TYPE_CHAR && ::GetConsoleMode(out, &mode);
}

int StdoutColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void UseBinaryStandardStreams() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

namespace {

[[noreturn]] void FailWrite(const std::string& file, DWORD err) {
    throw Error("Die Datei \"" + file + "\" kann nicht geschrieben werden: " + WindowsErrorText(err));
}

// Only a copy of the program built for the install benchmark (bench/CMakeLists.txt) leaves the
// flushes out, to show what they cost; nothing at run time can switch them off.
constexpr bool FlushesSkipped() {
#ifdef KESTRUN_BENCH_NO_FLUSH
    return true;
#else
    return false;
#endif
}

}  // namespace

DWORD FlushFileData(HANDLE file) {
    if (FlushesSkipped()) return 0;
    return ::FlushFileBuffers(file) ? 0 : ::GetLastError();
}

void FlushFolder(const std::string& folder) {
    if (FlushesSkipped()) return;
    const std::wstring name = WideFromUtf8(folder.empty() ? std::string(".") : folder);
    // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS; flushing it needs write access, which
    // only some file systems and users have. Renames are made with MOVEFILE_WRITE_THROUGH, so
    // where the folder cannot be flushed they are as durable as they get.
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    DWORD err = 0;
    if (h == INVALID_HANDLE_VALUE) {
        err = ::GetLastError();
        if (err == ERROR_ACCESS_DENIED) {
            // Not ours to flush; it must still be a folder that exists.
            const DWORD attrs = ::GetFileAttributesW(name.c_str());
            err = attrs == INVALID_FILE_ATTRIBUTES ? ::GetLastError()
                  : (attrs & FILE_ATTRIBUTE_DIRECTORY) ? 0
                                                       : ERROR_DIRECTORY;
        }
    } else {
        if (!::FlushFileBuffers(h)) {
            const DWORD e = ::GetLastError();
            if (e != ERROR_INVALID_FUNCTION && e != ERROR_ACCESS_DENIED && e != ERROR_NOT_SUPPORTED) err = e;
        }
        ::CloseHandle(h);
    }
    if (err != 0)
        throw Error("Der Ordner \"" + folder + "\" kann nicht auf den Datenträger geschrieben werden: " +
                    WindowsErrorText(err));
}

void ReplaceFileContent(const std::string& path, std::string_view bytes) {
    const fs::path target = PathFromUtf8(path);
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    // A temporary file of a name nobody has, made exclusively.
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937 rng(seed() ^ ::GetCurrentProcessId() ^ ::GetTickCount());
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof kChars) - 2);
    std::wstring tmp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        std::string name = ".kestrun-";
        for (int i = 0; i < 6; ++i) name += kChars[pick(rng)];
        name += ".tmp";
        tmp = (folder / PathFromUtf8(name)).native();
        h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) FailWrite(path, ::GetLastError());
    }
    if (h == INVALID_HANDLE_VALUE) FailWrite(path, ERROR_FILE_EXISTS);
    auto fail = [&](DWORD err) {
        ::CloseHandle(h);
        ::DeleteFileW(tmp.c_str());
        FailWrite(path, err);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t left = bytes.size() - done;
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD n = 0;
        if (!::WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) fail(::GetLastError());
        if (n == 0) fail(ERROR_WRITE_FAULT);
        done += n;
    }
    if (DWORD err = FlushFileData(h); err != 0) fail(err);
    if (!::CloseHandle(h)) {
        const DWORD err = ::GetLastError();
        ::DeleteFileW(tmp.c_str());
        FailWrite(path, err);
    }
    if (!::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = ::GetLastError();
        ::DeleteFileW(tmp.c_str());
        FailWrite(path, err);
    }
    FlushFolder(Utf8FromPath(folder));
}

std::string ShortDateToday() {
    wchar_t buf[128];
    const int n = ::GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, DATE_SHORTDATE, nullptr, nullptr, buf, 128, nullptr);
    if (n <= 1) return {};
    return Utf8FromWide(std::wstring_view(buf, static_cast<std::size_t>(n - 1)));
}

namespace {

const char* SkipSpaces(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

// Reads 1..maxDigits decimal digits (exactly `maxDigits` when `exact`).
bool ReadNumber(const char*& p, int maxDigits, bool exact, int& value) {
    int digits = 0;
    value = 0;
    while (digits < maxDigits && std::isdigit(static_cast<unsigned char>(*p))) {
        value = value * 10 + (*p - '0');
        ++p;
        ++digits;
    }
    return exact ? digits == maxDigits : digits > 0;
}

// The user's short date pattern ("dd.MM.yyyy", "M/d/yyyy"), UTF-8.
std::string ShortDatePattern() {
    wchar_t buf[128];
    const int n = ::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SSHORTDATE, buf, 128);
    if (n <= 1) return "dd.MM.yyyy";
    return Utf8FromWide(std::wstring_view(buf, static_cast<std::size_t>(n - 1)));
}

// Reads a date written in `pattern`: d, dd (day), M, MM (month), y, yy (year of the century),
// yyyy (year), 'quoted' and other characters literally. Month and day names are not read.
const char* ParseDate(const char* p, const std::string& pattern, std::tm& tm) {
    bool haveDay = false, haveMonth = false, haveYear = false;
    for (std::size_t i = 0; i < pattern.size();) {
        const char c = pattern[i];
        std::size_t run = 1;
        while (i + run < pattern.size() && pattern[i + run] == c) ++run;
        int v = 0;
        if (c == 'd') {
            if (run > 2 || !ReadNumber(p, 2, false, v) || v < 1 || v > 31) return nullptr;
            tm.tm_mday = v;
            haveDay = true;
        } else if (c == 'M') {
            if (run > 2 || !ReadNumber(p, 2, false, v) || v < 1 || v > 12) return nullptr;
            tm.tm_mon = v - 1;
            haveMonth = true;
        } else if (c == 'y') {
            if (run >= 3) {
                if (!ReadNumber(p, 4, true, v)) return nullptr;
                tm.tm_year = v - 1900;
            } else {
                if (!ReadNumber(p, 2, run == 2, v)) return nullptr;
                tm.tm_year = v < 69 ? v + 100 : v;  // as strptime's %y: 69..99 -> 19xx, 00..68 -> 20xx
            }
            haveYear = true;
        } else if (c == 'g') {
            // An era ("A.D."): not written in the short dates this program stores.
            return nullptr;
        } else if (c == '\'') {
            const std::size_t end = pattern.find('\'', i + 1);
            const std::string literal = pattern.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
            if (literal.empty() && end == i + 1) {  // '' is a quote
                if (*p != '\'') return nullptr;
                ++p;
            } else {
                if (std::string_view(p).substr(0, literal.size()) != literal) return nullptr;
                p += literal.size();
            }
            i = end == std::string::npos ? pattern.size() : end + 1;
            continue;
        } else {
            for (std::size_t k = 0; k < run; ++k) {
                if (*p != c) return nullptr;
                ++p;
            }
        }
        i += run;
    }
    return haveDay && haveMonth && haveYear ? p : nullptr;
}

// "HH:MM" or "HH:MM:SS", 24-hour.
const char* ParseTime(const char* p, std::tm& tm) {
    int h = 0, m = 0, s = 0;
    if (!ReadNumber(p, 2, false, h) || h > 23 || *p != ':') return nullptr;
    ++p;
    if (!ReadNumber(p, 2, false, m) || m > 59) return nullptr;
    if (*p == ':') {
        ++p;
        if (!ReadNumber(p, 2, false, s) || s > 60) return nullptr;
    }
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    return p;
}

}  // namespace

std::optional<std::tm> ParseLocalDateTime(const std::string& text) {
    std::tm tm {};
    const char* p = ParseDate(SkipSpaces(text.c_str()), ShortDatePattern(), tm);
    if (!p) return std::nullopt;
    p = SkipSpaces(p);
    if (*p) {
        // A time may follow the date, with or without seconds.
        p = ParseTime(p, tm);
        if (!p || *SkipSpaces(p)) return std::nullopt;
    }
    // A day the calendar lacks (31.02.) is no date.
    std::tm check = tm;
    check.tm_isdst = -1;
    if (std::mktime(&check) == static_cast<std::time_t>(-1) || check.tm_year != tm.tm_year ||
        check.tm_mon != tm.tm_mon || check.tm_mday != tm.tm_mday)
        return std::nullopt;
    check.tm_hour = tm.tm_hour;
    check.tm_min = tm.tm_min;
    check.tm_sec = tm.tm_sec;
    return check;
}

}  // namespace kestrun::platform
