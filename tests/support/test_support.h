// test_support.h -- temporary folders, files and real child processes for the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
    int pid_ = -1;
    int outFd_ = -1;
    std::string buffered_;
    bool reaped_ = false;
    int status_ = 0;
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

// A ZIP archive whose entries all claim `size` uncompressed bytes, in their local headers and
// in the central directory: an archive that lies about what it unpacks to.
std::string WithDeclaredSize(std::string zip, std::uint32_t size);

// A port the system hands out now on 127.0.0.1, for servers that cannot be given port 0 (they
// retry their start on a clash), and whether something accepts connections on a port.
int FreePort();
bool Accepts(int port);

}  // namespace kestrun::test
