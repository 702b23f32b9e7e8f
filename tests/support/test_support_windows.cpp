// test_support_windows.cpp -- temporary folders and child processes for the tests built for
// Windows and run under wine. Windows programs (the .exe files of the build) start as Windows
// processes; Linux programs (servers, openssl, chown: any path starting with "/") start through
// the host service on the Linux side (tests/windows/host_service.py), since wine gives a Windows
// program no handle to wait for or stop a Linux process.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/file.h"
#include "test_support.h"

namespace kestrun::test {

namespace {

// Provides the Windows build's test helpers, sending each program one of two ways: a path starting
// with "/" and not ending in ".exe" runs on the Linux side through the host service, whose TCP
// port is read from the file named by KESTRUN_HOST_SERVICE, and any other runs through
// CreateProcessW. RemoteProcess sends one JSON request line, and its reader thread turns the
// service's reply lines (pid, Base64 output chunks, exit) into state under a mutex and condition
// variable. LocalProcess feeds stdin and drains its pipes on threads of its own.
// BackgroundProcess's Impl holds one of the two, and the path helpers convert between DOS and Unix
// names through wine's kernel32 exports when present.
std::wstring Wide(const std::string& s) { return platform::PathFromUtf8(s).native(); }

// The static is set once, on the first call; after a failed WSAStartup every later call throws
// too.
void StartWinsock() {
    static const bool started = [] {
        WSADATA d;
        return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    if (!started) throw std::runtime_error("WSAStartup failed");
}

// ---- wine's path functions (kernel32 exports of wine only) ----
using UnixName = char*(__cdecl*)(const wchar_t*);
using DosName = wchar_t*(__cdecl*)(const char*);

// GetProcAddress yields null where kernel32 lacks these exports, so callers check the pointer and
// fall back; the lookup runs once per function.
UnixName WineUnixName() {
    static UnixName f = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    return f;
}
DosName WineDosName() {
    static DosName f = reinterpret_cast<DosName>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    return f;
}

// "C:\x" and "C:/x" count; a drive-relative "C:x" or a relative path does not.
bool IsWindowsAbsolute(const std::string& s) {
    return s.size() >= 3 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' && (s[2] == '\\' || s[2] == '/');
}

// ---- a tiny JSON for the host service's messages ----
std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The Base64 alphabet, indexed by a 6-bit value.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes three bytes at a time as one 24-bit number and emits four 6-bit characters; a tail of one
// or two bytes is padded with "==" or "=". Example: "ab" gives v 0x616200, indices 24, 22, 8, so
// "YWI=".
std::string Base64(const std::string& in) {
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    if (i + 1 == in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Skips padding and characters outside the alphabet, collects six bits per character and emits a
// byte whenever eight are held; unsigned wrapping of v only drops high bits that are already
// emitted.
std::string Unbase64(const std::string& in) {
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : in) {
        const char* p = std::strchr(kB64, c);
        // strchr also matches the string's terminating NUL, so a NUL character needs its own test.
        if (c == '=' || !p || !c) continue;
        v = (v << 6) | static_cast<unsigned>(p - kB64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xFF);
        }
    }
    return out;
}

// {"key": value} -> key and the raw value (a number, or a string without its quotes).
bool ParseMessage(const std::string& line, std::string& key, std::string& value, std::string& rest) {
    auto q1 = line.find('"');
    auto q2 = line.find('"', q1 + 1);
    if (q1 == std::string::npos || q2 == std::string::npos) return false;
    key = line.substr(q1 + 1, q2 - q1 - 1);
    auto colon = line.find(':', q2);
    if (colon == std::string::npos) return false;
    std::size_t v = line.find_first_not_of(' ', colon + 1);
    if (v == std::string::npos) return false;
    if (line[v] == '"') {
        auto end = line.find('"', v + 1);
        value = line.substr(v + 1, end - v - 1);
        rest = line.substr(end + 1);
    } else {
        auto end = line.find_first_of(",}", v);
        value = line.substr(v, end - v);
        rest = end == std::string::npos ? "" : line.substr(end);
    }
    return true;
}

// The file named by the variable holds the port as a decimal number; a missing variable, an
// unreadable file or a port of 0 or less throws.
int ServicePort() {
    const char* file = std::getenv("KESTRUN_HOST_SERVICE");
    if (!file || !*file) throw std::runtime_error("KESTRUN_HOST_SERVICE is not set: the host service fixture did not run");
    std::ifstream in(LocalPath(file));
    int port = 0;
    if (!(in >> port) || port <= 0) throw std::runtime_error(std::string("cannot read the host service's port from ") + file);
    return port;
}

}  // namespace

// A Linux program started through the host service.
class RemoteProcess {
public:
    // Connects to the host service, sends the whole request as one JSON line and starts the reader
    // thread, then waits up to 30 s for the pid or the exit; if neither comes, construction still
    // completes with pid_ 0.
    RemoteProcess(const std::vector<std::string>& argv, const ProcessOptions& opts, bool quietErr) {
        StartWinsock();
        sock_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<u_short>(ServicePort()));
        if (sock_ == INVALID_SOCKET || ::connect(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot reach the host service");
        // The arguments are UTF-8: a narrow std::filesystem::path would read them in the ANSI code page.
        auto tr = [](const std::string& s) { return IsWindowsAbsolute(s) ? HostPath(U8(s)) : s; };
        std::string req = "{\"argv\": [";
        for (std::size_t i = 0; i < argv.size(); ++i) req += (i ? ", " : "") + JsonString(tr(argv[i]));
        req += "], \"cwd\": " + JsonString(opts.cwd.empty() ? "" : tr(opts.cwd)) + ", \"env\": {";
        bool first = true;
        for (const auto& [k, v] : opts.env) {
            req += (first ? "" : ", ") + JsonString(k) + ": " + JsonString(tr(v));
            first = false;
        }
        req += "}, \"unset\": [";
        for (std::size_t i = 0; i < opts.unsetEnv.size(); ++i) req += (i ? ", " : "") + JsonString(opts.unsetEnv[i]);
        // Base64 carries any byte of the input through the JSON string; quiet_err asks the service
        // to discard the program's stderr.
        req += "], \"input\": " + JsonString(Base64(opts.input)) + ", \"quiet_err\": " + (quietErr ? "true" : "false") +
               "}\n";
        Send(req);
        reader_ = std::thread([this] { Read(); });
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(30), [this] { return pid_ > 0 || exited_; });
    }
    // Shutting the socket down makes the reader's recv return, so the join below cannot hang.
    ~RemoteProcess() {
        ::shutdown(sock_, SD_BOTH);
        ::closesocket(sock_);
        if (reader_.joinable()) reader_.join();
    }
    // The signal number is sent as is and delivered on the Linux side.
    void Kill(int sig) { Send("{\"kill\": " + std::to_string(sig) + "}\n"); }
    bool Exited() {
        std::lock_guard lock(mutex_);
        return exited_;
    }
    // Waits for the end; false when the time ran out.
    bool WaitEnd(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return exited_; });
    }
    // Waits for more output than `have` bytes (or the end).
    bool WaitOut(std::size_t have, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return out_.size() > have || exited_ || closed_; });
    }
    std::string Out() {
        std::lock_guard lock(mutex_);
        return out_;
    }
    std::string Err() {
        std::lock_guard lock(mutex_);
        return err_;
    }
    int Code() {
        std::lock_guard lock(mutex_);
        return code_;
    }
    int Signal() {
        std::lock_guard lock(mutex_);
        return signal_;
    }
    int Pid() {
        std::lock_guard lock(mutex_);
        return pid_;
    }

private:
    // Writers are serialized so that two messages never interleave on the socket.
    void Send(const std::string& s) {
        std::lock_guard lock(sendMutex_);
        ::send(sock_, s.data(), static_cast<int>(s.size()), 0);
    }
    // buf keeps a partial line across recv calls; every complete line is parsed and applied under
    // mutex_, and waiters are woken after each.
    void Read() {
        std::string buf;
        char chunk[65536];
        for (;;) {
            const int n = ::recv(sock_, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
                const std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                std::string key, value, rest;
                // A line ParseMessage cannot read is skipped.
                if (!ParseMessage(line, key, value, rest)) continue;
                std::lock_guard lock(mutex_);
                if (key == "pid") pid_ = std::atoi(value.c_str());
                else if (key == "out") out_ += Unbase64(value);
                else if (key == "err") err_ += Unbase64(value);
                else if (key == "exit") {
                    // The signal, if the service reports one, follows the exit code in the same
                    // line and is read from rest.
                    code_ = std::atoi(value.c_str());
                    std::string k2, v2, r2;
                    if (ParseMessage(rest, k2, v2, r2) && k2 == "signal") signal_ = std::atoi(v2.c_str());
                    exited_ = true;
                }
                cv_.notify_all();
            }
        }
        // A connection that ends without an exit message counts as an exit with code -1, so no
        // waiter blocks forever.
        std::lock_guard lock(mutex_);
        closed_ = true;
        if (!exited_) {
            exited_ = true;
            code_ = -1;
        }
        cv_.notify_all();
    }

    SOCKET sock_ = INVALID_SOCKET;
    std::thread reader_;
    std::mutex sendMutex_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string out_, err_;
    // Stays 0 until the service reports the pid.
    int pid_ = 0;
    int code_ = -1;
    int signal_ = 0;
    bool exited_ = false;
    bool closed_ = false;
};

namespace {

// ---- Windows processes ----

std::wstring QuoteArg(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
            out += L'"';
        } else {
            out.append(backslashes, L'\\');
            out += arg[i];
        }
    }
    return out + L"\"";
}

// Windows environment names ignore case, so Path and PATH are one map entry.
struct NoCase {
    bool operator()(const std::wstring& a, const std::wstring& b) const { return _wcsicmp(a.c_str(), b.c_str()) < 0; }
};

// Builds the CREATE_UNICODE_ENVIRONMENT block: each name=value ends in a NUL and one more NUL ends
// the block.
std::wstring EnvBlock(const ProcessOptions& opts) {
    std::map<std::wstring, std::wstring, NoCase> env;
    wchar_t* all = ::GetEnvironmentStringsW();
    for (wchar_t* e = all; *e; e += std::wcslen(e) + 1) {
        std::wstring kv(e);
        // Searching from index 1 keeps entries whose name starts with '=' (such as per-drive
        // folders) whole.
        auto eq = kv.find(L'=', 1);
        if (eq != std::wstring::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    ::FreeEnvironmentStringsW(all);
    for (const auto& name : opts.unsetEnv) env.erase(Wide(name));
    for (const auto& [k, v] : opts.env) env[Wide(k)] = Wide(v);
    std::wstring block;
    for (const auto& [k, v] : env) block += k + L"=" + v + L'\0';
    block += L'\0';
    return block;
}

struct Pipe {
    HANDLE read = nullptr, write = nullptr;
};

// Both ends are created inheritable, then the parent's end loses the flag, so the child inherits
// only its own end. childReads true means the parent writes.
Pipe MakePipe(bool childReads) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Pipe p;
    if (!::CreatePipe(&p.read, &p.write, &sa, 0)) throw std::runtime_error("CreatePipe");
    // The parent's end is not inherited.
    ::SetHandleInformation(childReads ? p.write : p.read, HANDLE_FLAG_INHERIT, 0);
    return p;
}

// A Unix path (starting with "/") becomes its DOS path through LocalPath; anything else is taken
// as UTF-8.
fs::path ProgramPath(const std::string& program) {
    if (!program.empty() && program[0] == '/') return LocalPath(program);
    return platform::PathFromUtf8(program);
}

}  // namespace

// A Windows program started with CreateProcessW, its output read by threads of its own.
class LocalProcess {
public:
    LocalProcess(const std::vector<std::string>& argv, const ProcessOptions& opts, bool quietErr) {
        std::wstring cmd = QuoteArg(ProgramPath(argv[0]).native());
        for (std::size_t i = 1; i < argv.size(); ++i) cmd += L" " + QuoteArg(Wide(argv[i]));
        Pipe in = MakePipe(true), out = MakePipe(false);
        Pipe err{};
        HANDLE nul = INVALID_HANDLE_VALUE;
        if (quietErr) {
            SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
            // The NUL handle is created inheritable so the child can use it as stderr.
            nul = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
        } else {
            err = MakePipe(false);
        }
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in.read;
        si.hStdOutput = out.write;
        si.hStdError = quietErr ? nul : err.write;
        std::wstring env = EnvBlock(opts);
        std::wstring cwd = opts.cwd.empty() ? L"" : ProgramPath(opts.cwd).native();
        PROCESS_INFORMATION pi{};
        // Handle inheritance is on so that the child receives the standard handles in si.
        const BOOL ok = ::CreateProcessW(ProgramPath(argv[0]).c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                         CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, env.data(),
                                         cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
        // Kept before the CloseHandle calls below, which may overwrite the last error.
        const DWORD createError = ::GetLastError();
        ::CloseHandle(in.read);
        ::CloseHandle(out.write);
        // The parent drops the child's ends, so ReadFile on out and err fails once the child and
        // its descendants have closed theirs.
        if (err.write) ::CloseHandle(err.write);
        if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
        // On failure the parent's ends are closed too and the error code names the reason.
        if (!ok) {
            ::CloseHandle(in.write);
            ::CloseHandle(out.read);
            if (err.read) ::CloseHandle(err.read);
            throw std::runtime_error("cannot start " + argv[0] + ": error " + std::to_string(createError));
        }
        ::CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        pid_ = static_cast<int>(pi.dwProcessId);
        // The feeder thread owns a copy of the input and closes the write end when done or when a
        // write fails, so the child sees end-of-file; empty input closes it at once.
        std::string input = opts.input;
        HANDLE inWrite = in.write;
        feeder_ = std::thread([inWrite, input] {
            DWORD done = 0;
            std::size_t at = 0;
            while (at < input.size() &&
                   ::WriteFile(inWrite, input.data() + at, static_cast<DWORD>(input.size() - at), &done, nullptr))
                at += done;
            ::CloseHandle(inWrite);
        });
        HANDLE outRead = out.read;
        outReader_ = std::thread([this, outRead] { Pump(outRead, out_); });
        if (err.read) {
            HANDLE errRead = err.read;
            errReader_ = std::thread([this, errRead] { Pump(errRead, err_); });
        }
    }
    // A process still running is terminated and waited for up to 10 s before the threads are
    // joined, so Pump's ReadFile calls can end.
    ~LocalProcess() {
        if (!WaitEnd(std::chrono::milliseconds(0))) {
            ::TerminateProcess(process_, 1);
            ::WaitForSingleObject(process_, 10000);
        }
        Join();
        ::CloseHandle(process_);
    }
    // The signal number is ignored: TerminateProcess ends the process with code 1, and killed_
    // makes Code report -1.
    void Kill(int) {
        killed_ = true;
        ::TerminateProcess(process_, 1);
    }
    // A zero timeout only asks whether the process has ended.
    bool WaitEnd(std::chrono::milliseconds timeout) {
        return ::WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
    }
    void Join() {
        if (feeder_.joinable()) feeder_.join();
        if (outReader_.joinable()) outReader_.join();
        if (errReader_.joinable()) errReader_.join();
    }
    // Ends when out_ grows past the `have` bytes or the output pipe has closed.
    bool WaitOut(std::size_t have, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return out_.size() > have || outClosed_; });
    }
    std::string Out() {
        std::lock_guard lock(mutex_);
        return out_;
    }
    std::string Err() {
        std::lock_guard lock(mutex_);
        return err_;
    }
    bool OutClosed() {
        std::lock_guard lock(mutex_);
        return outClosed_;
    }
    // GetExitCodeProcess reports STILL_ACTIVE (259) while the process runs, so the code is read
    // after WaitEnd.
    int Code() {
        if (killed_) return -1;
        DWORD code = 0;
        ::GetExitCodeProcess(process_, &code);
        return static_cast<int>(code);
    }
    // The peak working set in KiB, or 0 when it cannot be read.
    long PeakKiB() {
        PROCESS_MEMORY_COUNTERS pmc{};
        pmc.cb = sizeof pmc;
        if (::K32GetProcessMemoryInfo(process_, &pmc, sizeof pmc)) return static_cast<long>(pmc.PeakWorkingSetSize / 1024);
        return 0;
    }
    int Pid() const { return pid_; }
    bool Killed() const { return killed_; }

private:
    // ReadFile fails once every write end of the pipe is closed; the end is then recorded only for
    // out_, which ReadLine and WaitOut watch.
    void Pump(HANDLE h, std::string& into) {
        char buf[65536];
        DWORD got = 0;
        while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) {
            std::lock_guard lock(mutex_);
            into.append(buf, got);
            cv_.notify_all();
        }
        ::CloseHandle(h);
        std::lock_guard lock(mutex_);
        if (&into == &out_) outClosed_ = true;
        cv_.notify_all();
    }

    HANDLE process_ = nullptr;
    int pid_ = 0;
    std::atomic<bool> killed_{false};
    std::thread feeder_, outReader_, errReader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string out_, err_;
    bool outClosed_ = false;
};

// Exactly one of local and remote is set by the constructor.
struct BackgroundProcess::Impl {
    std::unique_ptr<LocalProcess> local;
    std::unique_ptr<RemoteProcess> remote;
    std::size_t consumed = 0;  // bytes of the output already taken into buffered_
};

namespace {

// Example: "/usr/bin/Xvfb" is a Linux program; "/home/u/kestrun-cli.exe" is started as a Windows
// process from its DOS path.
bool IsLinuxProgram(const std::string& program) { return !program.empty() && program[0] == '/' && !program.ends_with(".exe"); }

}  // namespace

// PathFromUtf8 reads the string as UTF-8, where a narrow string given to fs::path would be read in
// the ANSI code page.
fs::path U8(const std::string& utf8) { return platform::PathFromUtf8(utf8); }

std::string Utf8Generic(const fs::path& path) { return platform::Utf8FromPath(path.generic_wstring()); }

// wine returns the Unix name in memory from the process heap, freed here with HeapFree; a relative
// path is made absolute first. Without wine, or when wine gives no name, the path's UTF-8 text is
// returned unchanged.
std::string HostPath(const fs::path& path) {
    if (UnixName f = WineUnixName()) {
        const fs::path abs = path.is_absolute() ? path : fs::absolute(path);
        if (char* unix = f(abs.c_str())) {
            std::string out(unix);
            ::HeapFree(::GetProcessHeap(), 0, unix);
            return out;
        }
    }
    return platform::Utf8FromPath(path);
}

// A string not starting with "/" is already a local path. Without wine's conversion, the Unix path
// is put on drive Z: with backslashes: "/tmp/a" becomes Z:\tmp\a.
fs::path LocalPath(const std::string& hostPath) {
    if (hostPath.empty() || hostPath[0] != '/') return platform::PathFromUtf8(hostPath);
    if (DosName f = WineDosName()) {
        if (wchar_t* dos = f(hostPath.c_str())) {
            fs::path out(dos);
            ::HeapFree(::GetProcessHeap(), 0, dos);
            return out;
        }
    }
    std::string s = "Z:" + hostPath;
    for (char& c : s)
        if (c == '/') c = '\\';
    return platform::PathFromUtf8(s);
}

TempDir::TempDir() {
    // Below the Linux side's /tmp, where its servers (vsftpd's user among them) may reach the
    // files as they do in the Linux build; else the Windows temporary folder.
    fs::path base = WineDosName() ? LocalPath("/tmp") : fs::temp_directory_path();
    // Names clash only when the random number repeats; after 100 clashes the constructor throws.
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        auto candidate = base / ("kestrun-test-" + std::to_string(rd()));
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

// Windows refuses to delete a read-only file, so owner_write is added to every entry that is not a
// folder before remove_all; all errors are kept in ec.
TempDir::~TempDir() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

void WriteFile(const fs::path& file, const std::string& bytes) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + platform::Utf8FromPath(file));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const fs::path& file) {
    std::ifstream f(file, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + platform::Utf8FromPath(file));
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// A Linux program ends with exitCode -1 on timeout and maxRssKiB 0; a Windows program's threads
// are joined first, so out and err hold all output, and a killed one reports -1 through Code.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
    ProcessResult r;
    if (IsLinuxProgram(argv.at(0))) {
        RemoteProcess p(argv, opts, false);
        if (!p.WaitEnd(opts.timeout)) {
            r.timedOut = true;
            // 9 is SIGKILL's number on the Linux side.
            p.Kill(9);
            p.WaitEnd(std::chrono::seconds(10));
        }
        r.out = p.Out();
        r.err = p.Err();
        r.exitCode = r.timedOut ? -1 : p.Code();
        r.signal = p.Signal();
        return r;
    }
    LocalProcess p(argv, opts, false);
    if (!p.WaitEnd(opts.timeout)) {
        r.timedOut = true;
        p.Kill(9);
        p.WaitEnd(std::chrono::seconds(10));
    }
    p.Join();
    r.out = p.Out();
    r.err = p.Err();
    r.exitCode = p.Code();
    r.maxRssKiB = p.PeakKiB();
    return r;
}

// Both kinds start with stderr discarded; a remote pid_ is 0 when the service reported none within
// the constructor's wait.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& opts)
    : impl_(std::make_shared<Impl>()) {
    if (IsLinuxProgram(argv.at(0))) {
        impl_->remote = std::make_unique<RemoteProcess>(argv, opts, true);
        pid_ = impl_->remote->Pid();
    } else {
        impl_->local = std::make_unique<LocalProcess>(argv, opts, true);
        pid_ = impl_->local->Pid();
    }
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

// Out returns all output seen so far; consumed counts the bytes already moved into buffered_.
// Example: output "12\n3" with consumed 0 appends all four bytes, sets consumed to 4 and returns
// "12".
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
        if (left.count() <= 0) throw std::runtime_error("no line from the background process");
        std::string all;
        bool ended = false;
        if (impl_->remote) {
            impl_->remote->WaitOut(impl_->consumed, left);
            all = impl_->remote->Out();
            ended = impl_->remote->Exited();
        } else {
            impl_->local->WaitOut(impl_->consumed, left);
            all = impl_->local->Out();
            ended = impl_->local->OutClosed();
        }
        // The process counts as having closed its output only when the wait brought no new bytes,
        // so output that arrived just before the end is still returned.
        if (all.size() > impl_->consumed) {
            buffered_ += all.substr(impl_->consumed);
            impl_->consumed = all.size();
        } else if (ended) {
            throw std::runtime_error("the background process closed its output");
        }
    }
}

// A zero-millisecond wait asks the Windows process whether it has ended without blocking.
bool BackgroundProcess::Running() {
    if (impl_->remote) return !impl_->remote->Exited();
    return !impl_->local->WaitEnd(std::chrono::milliseconds(0));
}

void BackgroundProcess::Kill(int sig) {
    if (impl_->remote) impl_->remote->Kill(sig);
    else impl_->local->Kill(sig);
}

// Returns -2 when the time runs out; otherwise the exit code, which is -1 for a killed Windows
// process or for a remote one whose connection ended without an exit message.
int BackgroundProcess::Wait(std::chrono::milliseconds timeout) {
    if (impl_->remote) {
        if (!impl_->remote->WaitEnd(timeout)) return -2;
        return impl_->remote->Code();
    }
    if (!impl_->local->WaitEnd(timeout)) return -2;
    return impl_->local->Code();
}

// impl_ is checked for a null pointer before use; a remote process gets signal 15, then signal 9
// after 5 s, while a Windows process is simply terminated and waited for up to 5 s.
void BackgroundProcess::Stop() {
    if (!impl_) return;
    if (impl_->remote) {
        if (!impl_->remote->Exited()) {
            impl_->remote->Kill(15);
            if (!impl_->remote->WaitEnd(std::chrono::seconds(5))) {
                impl_->remote->Kill(9);
                impl_->remote->WaitEnd(std::chrono::seconds(5));
            }
        }
    } else if (impl_->local && !impl_->local->WaitEnd(std::chrono::milliseconds(0))) {
        impl_->local->Kill(15);
        impl_->local->WaitEnd(std::chrono::seconds(5));
    }
}

// Xvfb of the Linux side, through the host service; a Windows program reaches it with DISPLAY
// in its environment (wine's display driver reads it).
TestXServer::TestXServer() {
    // The Linux side's Xvfb is looked for through its DOS path.
    if (!fs::exists(LocalPath("/usr/bin/Xvfb"))) throw std::runtime_error("Xvfb is not installed");
    // Servers started side by side can collide on a display number; another attempt picks a free one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
            "/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        try {
            // -displayfd 1 makes Xvfb print the display number on stdout, which the host service
            // relays.
            const std::string number = process_->ReadLine(std::chrono::seconds(20));
            if (!number.empty()) {
                display_ = ":" + number;
                return;
            }
        } catch (const std::exception&) {
        }
        // Destroying the object stops the server before the next attempt.
        process_.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    throw std::runtime_error("Xvfb did not start");
}

// KESTRUN_TEST_SUPPORT_DIR is a macro the build defines.
std::string SupportDir() { return KESTRUN_TEST_SUPPORT_DIR; }

// Rewrites the little-endian uncompressed size at +22 after each PK\3\4 and at +24 after each
// PK\1\2 signature.
std::string WithDeclaredSize(std::string zip, std::uint32_t size) {
    auto put32 = [&](std::size_t at) {
        for (int k = 0; k < 4; ++k) zip[at + static_cast<std::size_t>(k)] = static_cast<char>((size >> (8 * k)) & 0xFF);
    };
    for (std::size_t at = 0; (at = zip.find("PK\x03\x04", at)) != std::string::npos; at += 4) put32(at + 22);
    for (std::size_t at = 0; (at = zip.find("PK\x01\x02", at)) != std::string::npos; at += 4) put32(at + 24);
    return zip;
}

// Winsock must be started before the first socket call; binding port 0 lets the system choose, and
// the socket is closed before return.
int FreePort() {
    StartWinsock();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (s != INVALID_SOCKET) ::closesocket(s);
        throw std::runtime_error("no free port");
    }
    ::closesocket(s);
    return ntohs(a.sin_port);
}

bool Accepts(int port) {
    StartWinsock();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port));
    bool ok = s != INVALID_SOCKET && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (s != INVALID_SOCKET) ::closesocket(s);
    return ok;
}

// Windows has no pseudo-terminals to start a program on: terminal output is tested on Linux.
ProcessResult RunInTerminal(const std::vector<std::string>&, const ProcessOptions&, int) {
    // Every call throws, so a test using it fails with this message.
    throw std::runtime_error("no pseudo-terminal on Windows");
}

}  // namespace kestrun::test
