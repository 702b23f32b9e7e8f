// test_support.cpp -- temporary folders and child processes for the tests.
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// Gives the tests throwaway folders, whole-file reads and writes, and real child processes started
// with fork and execve. RunProcess, RunInTerminal and BackgroundProcess build their argument and
// environment arrays before forking, and put each child in its own process group so that a timeout
// or Stop can signal the whole group. RunProcess and RunInTerminal poll the child's pipes (or
// pseudo-terminal) until both output streams close or the deadline passes, then reap the child for
// its exit code, its signal and, in RunProcess, its peak memory. The remaining helpers start Xvfb,
// rewrite the sizes a ZIP declares and probe loopback ports.
extern char** environ;

namespace kestrun::test {

// Each name comes from a random_device number; create_directory returns false when the name
// already exists, so a clash just draws another number, and after 100 clashes the constructor
// throws.
TempDir::TempDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        auto candidate = fs::temp_directory_path() / ("kestrun-test-" + std::to_string(rd()));
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

// Every failure lands in ec and nothing throws, since an exception leaving a destructor during
// stack unwinding ends the program.
TempDir::~TempDir() {
    std::error_code ec;
    // Make read-only folders writable again so that removal succeeds.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // owner_all is added to folders only: removing an entry needs write and search permission
        // on the folder holding it, not on the file itself.
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The iterator never yields the root itself, so the root's permissions are restored here.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void WriteFile(const fs::path& file, const std::string& bytes) {
    // create_directories throws filesystem_error when a parent cannot be made, before the open is
    // tried.
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    // trunc replaces an existing file, so a shorter write leaves no old tail behind.
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + file.string());
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const fs::path& file) {
    std::ifstream f(file, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

namespace {

// Copies the parent's environment into a sorted map, removes the unsetEnv names, then applies env.
// A name that is both in unsetEnv and in env therefore ends up set, and an environ entry without
// '=' is dropped.
std::vector<std::string> BuildEnv(const ProcessOptions& opts) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& name : opts.unsetEnv) env.erase(name);
    for (const auto& [k, v] : opts.env) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// The argument and environment arrays execve takes, made before fork (the child only execs).
struct ExecVectors {
    std::vector<std::string> envStrings;
    std::vector<char*> args, envp;
    // args points into the caller's argv strings and envp into envStrings, which is never modified
    // after the pointers are taken; both stay valid while this object and argv live.
    ExecVectors(const std::vector<std::string>& argv, const ProcessOptions& opts) : envStrings(BuildEnv(opts)) {
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

// Forks and execs; returns the pid. Pipes for stdin/stdout/stderr are returned through the fds.
// With quietErr the child's standard error goes to /dev/null (errFd is then -1).
int Spawn(const std::vector<std::string>& argv, const ProcessOptions& opts, int& inFd, int& outFd, int& errFd,
          bool quietErr = false) {
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps all six pipe ends out of the exec'd program; only the dup2 copies on 0, 1
    // and 2 survive (the copy does not inherit the flag), so end-of-file reaches the parent once
    // the child and its descendants close them.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    // Built before fork so that the child, which only execs, has no allocation to make after fork.
    ExecVectors exec(argv, opts);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // A group of its own lets kill(-pid) reach the child and anything it started.
        setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (quietErr) {
            int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
            dup2(devnull, 2);
        } else {
            dup2(err[1], 2);
        }
        // Exit code 126 (cannot enter cwd) and 127 (execve failed) mean the program never ran.
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
        // execve does no PATH search: argv[0] must be a path to the program.
        execve(exec.args[0], exec.args.data(), exec.envp.data());
        _exit(127);
    }
    // The parent drops the child's ends; otherwise its own write ends would keep the output pipes
    // open and reads would never see end-of-file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    inFd = in[1];
    outFd = out[0];
    errFd = err[0];
    // The error pipe is still created so that Spawn has one shape; with quietErr its read end is
    // closed and errFd is -1.
    if (quietErr) {
        close(errFd);
        errFd = -1;
    }
    return pid;
}

}  // namespace

// Polls stdout and stderr while writing stdin as space allows: feeding input only as the pipe
// accepts it keeps a child that fills its output pipe from blocking while the parent blocks on
// input. The loop ends when both outputs reach end-of-file or the deadline passes.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
    int inFd, outFd, errFd;
    int pid = Spawn(argv, opts, inFd, outFd, errFd);
    ProcessResult r;
    std::size_t written = 0;
    // With no input, stdin closes at once so the child reads end-of-file instead of waiting.
    if (opts.input.empty()) {
        close(inFd);
        inFd = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + opts.timeout;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        pollfd fds[3];
        int n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (outOpen) { fds[n] = {outFd, POLLIN, 0}; outIdx = n++; }
        if (errOpen) { fds[n] = {errFd, POLLIN, 0}; errIdx = n++; }
        if (inFd >= 0) { fds[n] = {inFd, POLLOUT, 0}; inIdx = n++; }
        // Recomputed each round, so output arriving in bursts never extends the overall timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timedOut = true;
            // Both the group and the child itself get SIGKILL, so wait4 below returns.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            break;
        }
        // The wait is capped at a second; a failed poll (such as an interrupt) simply runs the
        // round again with a fresh remaining time.
        if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 1000))) < 0) continue;
        char buf[65536];
        auto drain = [&](int idx, int fd, bool& open, std::string& into) {
            // POLLHUP and POLLERR count too: after the child exits, the pipe reports a hangup, and
            // read then returns the last bytes and finally 0, which marks the stream closed.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t got = read(fd, buf, sizeof buf);
            if (got <= 0) open = false;
            else into.append(buf, static_cast<std::size_t>(got));
        };
        drain(outIdx, outFd, outOpen, r.out);
        drain(errIdx, errFd, errOpen, r.err);
        if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = write(inFd, opts.input.data() + written, opts.input.size() - written);
            // A failed write or the last byte written closes our end, so the child sees
            // end-of-file on its stdin.
            if (put <= 0 || (written += static_cast<std::size_t>(put)) == opts.input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    close(outFd);
    close(errFd);
    int status = 0;
    struct rusage usage {};
    // ru_maxrss is reported in kilobytes on Linux, which maxRssKiB keeps as is.
    wait4(pid, &status, 0, &usage);
    r.maxRssKiB = usage.ru_maxrss;
    // A child ended by a signal leaves exitCode at -1 and sets signal instead.
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

// Like RunProcess, but the child's stdout is the slave side of a pseudo-terminal with the given
// width and 24 rows, its stdin is /dev/null and stderr still goes through a pipe.
ProcessResult RunInTerminal(const std::vector<std::string>& argv, const ProcessOptions& opts, int columns) {
    int master = -1, slave = -1;
    termios tio{};
    // Raw mode turns off output processing, so a LF written by the child reaches out unchanged,
    // without an added CR.
    cfmakeraw(&tio);
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = static_cast<unsigned short>(columns);
    if (openpty(&master, &slave, nullptr, &tio, &ws) != 0) throw std::runtime_error("openpty");
    int err[2];
    if (pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    ExecVectors exec(argv, opts);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        setpgid(0, 0);
        int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(devnull, 0);
        dup2(slave, 1);
        dup2(err[1], 2);
        // The child keeps the slave only as fd 1; an extra open copy would delay the
        // end-of-terminal signal the parent waits for.
        close(master);
        close(slave);
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
        execve(exec.args[0], exec.args.data(), exec.envp.data());
        _exit(127);
    }
    // With the parent's slave closed, the only writer is the child, so its exit makes read on the
    // master fail with EIO, which ends the output stream.
    close(slave);
    close(err[1]);
    ProcessResult r;
    auto deadline = std::chrono::steady_clock::now() + opts.timeout;
    // The terminal reports EIO once the last writer has closed it.
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        // A closed stream stays in the array with no events requested; the outOpen and errOpen
        // checks below ignore whatever it reports.
        pollfd fds[2] = {{master, outOpen ? short(POLLIN) : short(0), 0}, {err[0], errOpen ? short(POLLIN) : short(0), 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timedOut = true;
            kill(-pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0) continue;
        char buf[65536];
        if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t got = read(master, buf, sizeof buf);
            if (got <= 0) outOpen = false;
            else r.out.append(buf, static_cast<std::size_t>(got));
        }
        if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t got = read(err[0], buf, sizeof buf);
            if (got <= 0) errOpen = false;
            else r.err.append(buf, static_cast<std::size_t>(got));
        }
    }
    close(master);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

// The child's stdin closes at once, so a child reading it sees end-of-file; stdout stays open for
// ReadLine.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
    int inFd, errFd;
    // A closed pipe would kill a child that writes to stderr (SIGPIPE); /dev/null keeps it quiet.
    pid_ = Spawn(argv, opts, inFd, outFd_, errFd, true);
    close(inFd);
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

// Bytes after the returned line stay in buffered_ for the next call, and a trailing CR is dropped.
// Example: buffered_ "12\r\n13" returns "12" and keeps "13".
std::string BackgroundProcess::ReadLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || outFd_ < 0) throw std::runtime_error("no line from the background process");
        pollfd p{outFd_, POLLIN, 0};
        // A poll that times out or fails loops back to the deadline check, which throws once the
        // time is used up.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t got = read(outFd_, buf, sizeof buf);
        // At end-of-file the descriptor is closed and marked -1; later calls still return lines
        // already buffered, then throw.
        if (got <= 0) {
            close(outFd_);
            outFd_ = -1;
            throw std::runtime_error("the background process closed its output");
        }
        buffered_.append(buf, static_cast<std::size_t>(got));
    }
}

// Reaps with WNOHANG and keeps the status for Wait; once reaped, Kill sends nothing, since the pid
// may belong to another process by then.
bool BackgroundProcess::Running() {
    if (reaped_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

void BackgroundProcess::Kill(int sig) {
    if (!reaped_) kill(pid_, sig);
}

// Checks every 20 ms; returns -2 when the time runs out and -1 when a signal ended the process.
int BackgroundProcess::Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
        if (std::chrono::steady_clock::now() > deadline) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

// SIGTERM to the group and the child, up to 5 s for them to end, then SIGKILL and another 5 s; the
// output pipe closes in every case.
void BackgroundProcess::Stop() {
    if (pid_ > 0 && Running()) {
        kill(-pid_, SIGTERM);
        kill(pid_, SIGTERM);
        if (Wait(std::chrono::seconds(5)) == -2) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            Wait(std::chrono::seconds(5));
        }
    }
    if (outFd_ >= 0) {
        close(outFd_);
        outFd_ = -1;
    }
}

// -displayfd 1 makes Xvfb write the display number it chose, followed by a newline, to stdout,
// where ReadLine picks it up.
TestXServer::TestXServer() {
    // Servers started side by side by parallel tests can collide on a display number, and the
    // loser exits before it reports one; another attempt then picks a free number.
    for (int attempt = 0; attempt < 5; ++attempt) {
        process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
            "/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        try {
            const std::string number = process_->ReadLine(std::chrono::seconds(20));
            if (!number.empty()) {
                display_ = ":" + number;
                return;
            }
        } catch (const std::exception&) {
        }
        // Destroying the process stops it (BackgroundProcess's destructor calls Stop) before the
        // next attempt.
        process_.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    throw std::runtime_error("Xvfb did not start");
}

// KESTRUN_TEST_SUPPORT_DIR is a macro the build defines.
std::string SupportDir() { return KESTRUN_TEST_SUPPORT_DIR; }

// On Linux a path is already what the started programs see, so HostPath, U8, Utf8Generic and
// LocalPath convert nothing.
std::string HostPath(const fs::path& path) { return path.string(); }

fs::path U8(const std::string& utf8) { return utf8; }

std::string Utf8Generic(const fs::path& path) { return path.generic_string(); }

fs::path LocalPath(const std::string& hostPath) { return hostPath; }

// Patches every local file header (signature PK\3\4, size at +22) and every central directory
// entry (PK\1\2, size at +24) with the size in little-endian order. Example: size 0x01020304
// writes the bytes 04 03 02 01.
std::string WithDeclaredSize(std::string zip, std::uint32_t size) {
    auto put32 = [&](std::size_t at) {
        for (int k = 0; k < 4; ++k) zip[at + static_cast<std::size_t>(k)] = static_cast<char>((size >> (8 * k)) & 0xFF);
    };
    // Local header: uncompressed size at offset 22; central directory entry: at offset 24.
    for (std::size_t at = 0; (at = zip.find("PK\x03\x04", at)) != std::string::npos; at += 4) put32(at + 22);
    for (std::size_t at = 0; (at = zip.find("PK\x01\x02", at)) != std::string::npos; at += 4) put32(at + 24);
    return zip;
}

// A port the system hands out now on 127.0.0.1; servers that cannot be given port 0 take it and
// retry their start on a clash.
int FreePort() {
    // Binding port 0 makes the kernel pick a free port, which getsockname reports; the socket is
    // closed before return, so another process may take the port before the caller does.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

bool Accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

}  // namespace kestrun::test
