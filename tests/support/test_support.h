// test_support.h -- temporary folders, files and real child processes for the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
// The POSIX environment calls the tests use, on the C runtime's environment (which programs
// started later inherit).
#include <cstdlib>
inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && std::getenv(name)) return 0;
    return _putenv_s(name, value);
}
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
// The Linux numbers BackgroundProcess::Kill passes to a Linux program; a Windows program is
// terminated whatever the number.
#include <csignal>
#ifndef SIGKILL
#define SIGKILL 9
#endif
#ifndef SIGCONT
#define SIGCONT 18
#endif
#ifndef SIGSTOP
#define SIGSTOP 19
#endif
#endif

// A case that makes sense only on Linux (modes and umask, signals, mounts, LD_PRELOAD, X11) skips
// itself on Windows, saying why; KESTRUN_WINDOWS_ONLY likewise the other way.
#ifdef _WIN32
#define KESTRUN_LINUX_ONLY(why) GTEST_SKIP() << "Linux only: " << why
#define KESTRUN_WINDOWS_ONLY(why) (void)0
#else
#define KESTRUN_LINUX_ONLY(why) (void)0
#define KESTRUN_WINDOWS_ONLY(why) GTEST_SKIP() << "Windows only: " << why
#endif

namespace kestrun::test {

namespace fs = std::filesystem;

// A fresh folder below the system's temporary folder, removed with its content at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

void WriteFile(const fs::path& file, const std::string& bytes);  // creates parent folders
std::string ReadFile(const fs::path& file);                      // throws when missing

struct ProcessResult {
    int exitCode = -1;  // -1: killed by a signal or timed out
    int signal = 0;
    bool timedOut = false;
    long maxRssKiB = 0;  // the process's peak resident memory
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::string cwd;
    std::map<std::string, std::string> env;  // added to (or replacing in) the parent's environment
    std::vector<std::string> unsetEnv;
    std::string input;  // standard input
    std::chrono::milliseconds timeout{120000};
};

// Runs argv[0] (a path) with the arguments and waits for it.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// Like RunProcess, with standard output on a pseudo-terminal `columns` wide (output bytes pass
// unchanged: no CR is added before LF); `out` is what the terminal received.
ProcessResult RunInTerminal(const std::vector<std::string>& argv, const ProcessOptions& opts = {}, int columns = 80);

// A child process that runs in the background until Stop() or destruction (SIGTERM, then SIGKILL).
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    int pid() const { return pid_; }
    // Waits for the first line of standard output (up to timeout) and returns it without its newline.
    std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool Running();
    void Kill(int sig);
    // Waits until the process ends; returns its exit code or -1 (signal).
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    void Stop();

private:
#ifdef _WIN32
    struct Impl;  // a Windows process, or a Linux one started through the host service
    std::shared_ptr<Impl> impl_;
    int pid_ = -1;
    std::string buffered_;
#else
    int pid_ = -1;
    int outFd_ = -1;
    std::string buffered_;
    bool reaped_ = false;
    int status_ = 0;
#endif
};

// A private Xvfb server on a display number it picks itself, stopped with the object.
class TestXServer {
public:
    TestXServer();
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<BackgroundProcess> process_;
    std::string display_;
};

// The directory of the test support scripts (servers written in Python).
std::string SupportDir();

// The path of a UTF-8 name ("Größe ü.txt"): std::filesystem reads a narrow string in the ANSI
// code page on Windows (byte by byte under wine's msvcrt), so a name with umlauts is built with this.
fs::path U8(const std::string& utf8);
// The UTF-8 text of a path, the inverse; "/" separates (generic form).
std::string Utf8Generic(const fs::path& path);

// A path as the Linux programs the tests start see it: the path itself on Linux; under wine the
// Unix path of the Windows path. Configuration files written for those programs (nginx, vsftpd)
// name their paths through it. On Windows, RunProcess and BackgroundProcess translate the
// arguments, working folder and environment values of a Linux program (one whose path starts
// with "/") that are absolute Windows paths themselves.
std::string HostPath(const fs::path& path);
// The other way: a Linux path as this program names it (under wine, its DOS path).
fs::path LocalPath(const std::string& hostPath);

// Running on Windows (under wine), where the tests that only make sense on Linux are skipped.
constexpr bool kOnWindows =
#ifdef _WIN32
    true;
#else
    false;
#endif

// A ZIP archive whose entries all claim `size` uncompressed bytes, in their local headers and
// in the central directory: an archive that lies about what it unpacks to.
std::string WithDeclaredSize(std::string zip, std::uint32_t size);

// A port the system hands out now on 127.0.0.1, for servers that cannot be given port 0 (they
// retry their start on a clash), and whether something accepts connections on a port.
int FreePort();
bool Accepts(int port);

}  // namespace kestrun::test
