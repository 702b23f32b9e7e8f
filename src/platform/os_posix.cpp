// os_posix.cpp -- the operating-system services on Linux, through POSIX calls (and /proc): executable
// path, named lock, starting programs, renaming, safe file replacement and the user's date format.
#include "platform/os.h"

#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/error.h"
#include "platform/posix.h"
#include "platform/terminal.h"

namespace kestrun::platform {

namespace fs = std::filesystem;

std::string ExecutablePath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string UpdaterFileName() { return "kestrun"; }

namespace {

// A folder only this user can write to: $XDG_RUNTIME_DIR, else one of our own in the temporary
// folder. The latter is checked, since another user could have made it first.
std::string LockFolder() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
        struct stat st {};
        if (::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode)) return xdg;
    }
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string dir = (tmp / ("kestrun-" + std::to_string(::getuid()))).string();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 0077) != 0)
        return {};
    return dir;
}

}  // namespace

std::size_t NamedLockMaxLength() {
    const std::string dir = LockFolder();
    const long nameMax = dir.empty() ? -1 : ::pathconf(dir.c_str(), _PC_NAME_MAX);
    return nameMax > 0 ? static_cast<std::size_t>(nameMax) : NAME_MAX;
}

LockResult TakeNamedLock(const std::string& name) {
    std::string dir = LockFolder();
    if (dir.empty() || name.empty()) return LockResult::Failed;
    std::string file = dir + "/" + name;
    // Close-on-exec: a program we start must not keep our lock after we end.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return LockResult::Failed;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockResult::Acquired;  // fd stays open until exit
    int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? LockResult::HeldElsewhere : LockResult::Failed;
}

namespace {

// Starts argv detached: double fork so that no zombie is left and the program outlives us in
// its own session. Everything is prepared before fork; the children only call async-safe functions.
void SpawnDetached(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    sigset_t none;
    sigemptyset(&none);
    pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::close_range(3, ~0U, 0);  // the program gets none of our files or sockets
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string FindInPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return {};
}

}  // namespace

void OpenWithDesktop(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) {
        std::string absolute = fs::absolute(path).lexically_normal().string();
        SpawnDetached(absolute, {}, fs::path(absolute).parent_path().string());
        return;
    }
    std::string opener = FindInPath("xdg-open");
    if (!opener.empty()) SpawnDetached(opener, {path}, {});
}

bool RenameFile(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

unsigned CurrentUmask() {
    // umask() cannot be read without setting it, which would race with other threads.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) return static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
    return 022;
}

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

void UseBinaryStandardStreams() {}

int StdoutColumns() {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

namespace {

[[noreturn]] void FailWrite(const std::string& file, int err) {
    throw Error("Die Datei \"" + file + "\" kann nicht geschrieben werden: " + std::strerror(err));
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

int FlushFileData(int fd) {
    if (FlushesSkipped()) return 0;
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

void FlushFolder(const std::string& folder) {
    if (FlushesSkipped()) return;
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        while (::fsync(fd) != 0) {
            if (errno == EINTR) continue;
            // Some file systems cannot flush a folder; their renames are as durable as they get.
            if (errno != EINVAL && errno != ENOTSUP) err = errno;
            break;
        }
        ::close(fd);
    }
    if (err != 0)
        throw Error("Der Ordner \"" + folder + "\" kann nicht auf den Datenträger geschrieben werden: " +
                    std::strerror(err));
}

void ReplaceFileContent(const std::string& path, std::string_view bytes) {
    // Write through a symbolic link to its target instead of replacing the link.
    std::error_code ec;
    fs::path target = path;
    if (fs::is_symlink(target, ec)) {
        fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec) target = resolved;
    }
    std::string targetStr = target.string();
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::string tmpl = (folder / ".kestrun-XXXXXX.tmp").string();
    std::vector<char> tmpName(tmpl.begin(), tmpl.end());
    tmpName.push_back('\0');
    int fd = ::mkostemps(tmpName.data(), 4, O_CLOEXEC);
    if (fd < 0) FailWrite(path, errno);
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmpName.data());
        FailWrite(path, err);
    };
    struct stat old {};
    if (::stat(targetStr.c_str(), &old) == 0) {
        ::fchmod(fd, old.st_mode & 07777);
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Keeping the owner needs privileges we may not have; the content matters more.
        }
    } else {
        ::fchmod(fd, 0666 & ~CurrentUmask());
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (int err = FlushFileData(fd); err != 0) fail(err);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpName.data());
        FailWrite(path, err);
    }
    if (::rename(tmpName.data(), targetStr.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpName.data());
        FailWrite(path, err);
    }
    FlushFolder(folder.string());
}

std::string ShortDateToday() {
    std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, "%x", &local);
    return std::string(buf, n);
}

namespace {

const char* SkipSpaces(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

}  // namespace

std::optional<std::tm> ParseLocalDateTime(const std::string& text) {
    std::tm tm {};
    // The locale's own format, not "%x": glibc would also accept the C locale's "%m/%d/%y" then,
    // reading a German "01/02/25" as the 2nd of January.
    const char* p = ::strptime(SkipSpaces(text.c_str()), ::nl_langinfo(D_FMT), &tm);
    if (!p) return std::nullopt;
    p = SkipSpaces(p);
    if (*p) {
        // A time may follow the date, with or without seconds.
        std::tm withTime = tm;
        const char* q = ::strptime(p, "%H:%M:%S", &withTime);
        if (!q) {
            withTime = tm;
            q = ::strptime(p, "%H:%M", &withTime);
        }
        if (!q || *SkipSpaces(q)) return std::nullopt;
        tm = withTime;
    }
    // strptime takes 31.02. as well; a day the calendar lacks is no date.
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
