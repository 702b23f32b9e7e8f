// probe_main.cpp -- a small program the foundation tests start as a real process: it takes the
// single-instance lock, prints dates in the user's locale, or shows an X11 window of a given class.
#include <unistd.h>
#include <xcb/xcb.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "base/utility.h"
#include "platform/os.h"

namespace {

// Stays until the test ends it.
[[noreturn]] void Hold() {
    for (;;) pause();
}

std::string Iso(const std::tm& tm) {
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// lock [--hold]: "running" when another instance holds the lock of this executable, else "alone".
int Lock(bool hold) {
    bool running = kestrun::IsAlreadyRunning(kestrun::platform::ExecutablePath());
    std::cout << (running ? "running" : "alone") << std::endl;
    if (hold) Hold();
    return 0;
}

// date [TEXT...]: today's short date, that date read back, today in ISO form, then each TEXT read.
int Date(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    std::string today = kestrun::platform::ShortDateToday();
    std::cout << today << '\n';
    auto back = kestrun::platform::ParseLocalDateTime(today);
    std::cout << (back ? Iso(*back) : "none") << '\n';
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    std::cout << buf << '\n';
    for (int i = 0; i < argc; ++i) {
        auto parsed = kestrun::platform::ParseLocalDateTime(argv[i]);
        std::cout << (parsed ? Iso(*parsed) : "none") << '\n';
    }
    return 0;
}

// window CLASS TITLE [--framed]: a mapped window with that WM_CLASS class and title; --framed puts
// it inside a frame window, as a reparenting window manager does.
int Window(const std::string& cls, const std::string& title, bool framed) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::cerr << "no display\n";
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t parent = screen->root;
    if (framed) {
        xcb_window_t frame = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, frame, screen->root, 0, 0, 120, 80, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(c, frame);
        parent = frame;
    }
    xcb_window_t win = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, parent, 0, 0, 100, 60, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    std::string wmClass = "probe";
    wmClass += '\0';
    wmClass += cls;
    wmClass += '\0';
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(wmClass.size()), wmClass.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_map_window(c, win);
    // A round trip: the server has applied everything before the test looks.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::cout << "ready" << std::endl;
    Hold();
}

}  // namespace

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "lock") return Lock(argc > 2 && std::strcmp(argv[2], "--hold") == 0);
    if (cmd == "date") return Date(argc - 2, argv + 2);
    if (cmd == "window" && argc >= 4) return Window(argv[2], argv[3], argc > 4 && std::strcmp(argv[4], "--framed") == 0);
    std::cerr << "usage: foundation_probe lock [--hold] | date [TEXT...] | window CLASS TITLE [--framed]\n";
    return 2;
}
