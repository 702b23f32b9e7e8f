// probe_windows.cpp -- a small program the Windows platform tests start as a real process: it takes
// the single-instance mutex, prints dates in the user's locale, or shows a top-level window of a
// given class (the twin of tests/foundation/probe_main.cpp, which draws its window with X11).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <clocale>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include "base/utility.h"
#include "platform/file.h"
#include "platform/os.h"

namespace {

// Keeps the process alive until it is killed, so any mutex or window it holds stays in place.
[[noreturn]] void Hold() {
    for (;;) ::Sleep(INFINITE);
}

std::string Iso(const std::tm& tm) {
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

int Lock(bool hold) {
    bool running = kestrun::IsAlreadyRunning(kestrun::platform::ExecutablePath());
    // endl flushes, so a test reading the line sees it before Hold blocks.
    std::cout << (running ? "running" : "alone") << std::endl;
    if (hold) Hold();
    return 0;
}

// Prints three lines: today's short date, that date parsed back as ISO text, and today from
// localtime. It then prints one line per argument, so six arguments give the nine lines the date
// test expects.
int Date(int argc, char** argv) {
    std::string today = kestrun::platform::ShortDateToday();
    std::cout << today << '\n';
    auto back = kestrun::platform::ParseLocalDateTime(today);
    std::cout << (back ? Iso(*back) : "none") << '\n';
    std::time_t now = std::time(nullptr);
    // The caller's "date" output compares this line with the parsed date plus " 00:00:00".
    std::tm local = *std::localtime(&now);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    std::cout << buf << '\n';
    for (int i = 0; i < argc; ++i) {
        auto parsed = kestrun::platform::ParseLocalDateTime(argv[i]);
        std::cout << (parsed ? Iso(*parsed) : "none") << '\n';
    }
    return 0;
}

int Window(const std::string& cls, const std::string& title) {
    const std::wstring wcls = kestrun::platform::PathFromUtf8(cls).native();
    const std::wstring wtitle = kestrun::platform::PathFromUtf8(title).native();
    WNDCLASSW wc{};
    // The default window procedure is enough: the window only has to exist with this class and
    // title.
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = wcls.c_str();
    if (!::RegisterClassW(&wc)) {
        std::cout << "no class " << ::GetLastError() << std::endl;
        return 1;
    }
    HWND w = ::CreateWindowExW(0, wcls.c_str(), wtitle.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                               wc.hInstance, nullptr);
    if (!w) {
        std::cout << "no window " << ::GetLastError() << std::endl;
        return 1;
    }
    // Printed only after the window exists, so a reader of "ready" can look it up at once.
    std::cout << "ready" << std::endl;
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // An empty locale name selects the user's locale for the C runtime's date handling.
    std::setlocale(LC_ALL, "");
    kestrun::platform::UseBinaryStandardStreams();
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "lock") return Lock(argc > 2 && std::string(argv[2]) == "--hold");
    // argv + 2 skips the program name and "date", so Date sees only the texts to parse.
    if (cmd == "date") return Date(argc - 2, argv + 2);
    if (cmd == "window" && argc >= 4) return Window(argv[2], argv[3]);
    if (cmd == "hold") {
        std::cout << "ready" << std::endl;
        Hold();
    }
    // Any other command, or "window" with fewer than two arguments, ends here with exit code 2.
    std::cerr << "usage: windows_probe lock [--hold] | date [TEXT...] | window CLASS TITLE | hold\n";
    return 2;
}
