// window_lookup_x11.cpp -- finding a top-level window by its WM_CLASS class on an X11 display.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/os.h"

namespace kestrun::platform {

namespace {

// This deleter lets unique_ptr end the connection. xcb returns a connection object even when
// connecting failed, and that object is disconnected too.
struct ConnectionCloser {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

// The caller owns xcb replies, which are allocated with malloc, so std::free releases them.
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

std::vector<xcb_window_t> Children(xcb_connection_t* c, const std::vector<xcb_window_t>& parents) {
    // All query-tree requests are sent before any reply is read, so the server answers them
    // together instead of one round trip per window.
    std::vector<xcb_query_tree_cookie_t> cookies;
    cookies.reserve(parents.size());
    for (xcb_window_t w : parents) cookies.push_back(xcb_query_tree(c, w));
    std::vector<xcb_window_t> out;
    for (auto cookie : cookies) {
        ReplyPtr<xcb_query_tree_reply_t> reply(xcb_query_tree_reply(c, cookie, nullptr), &std::free);
        if (!reply) continue;  // the window went away meanwhile
        const xcb_window_t* kids = xcb_query_tree_children(reply.get());
        // Children are appended in the order of their parents.
        out.insert(out.end(), kids, kids + xcb_query_tree_children_length(reply.get()));
    }
    return out;
}

// WM_CLASS holds "instance\0class\0"; only the class part counts.
bool AnyHasClass(xcb_connection_t* c, const std::vector<xcb_window_t>& windows, const std::string& className) {
    std::vector<xcb_get_property_cookie_t> cookies;
    cookies.reserve(windows.size());
    for (xcb_window_t w : windows)
        cookies.push_back(xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256));
    bool found = false;
    for (auto cookie : cookies) {
        ReplyPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr), &std::free);
        // Format 8 means the value is a byte string; other formats cannot hold the class name.
        if (found || !reply || reply->format != 8) continue;  // drain every reply
        const char* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
        std::size_t len = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
        const void* nul = std::memchr(value, '\0', len);
        // A value without a NUL has no class part to compare.
        if (!nul) continue;
        // Example: "xterm\0XTerm\0" has len 12. The first NUL is at 5, so cls starts at 6 with a
        // clsLen of 6. The trailing NUL cuts that to 5, and "XTerm" is compared, case-sensitively.
        const char* cls = static_cast<const char*>(nul) + 1;
        std::size_t clsLen = len - static_cast<std::size_t>(cls - value);
        if (clsLen > 0 && cls[clsLen - 1] == '\0') --clsLen;
        if (std::string(cls, clsLen) == className) found = true;
    }
    return found;
}

}  // namespace

bool TopLevelWindowExists(const std::string& className) {
    const char* display = std::getenv("DISPLAY");
    // Without DISPLAY, xcb_connect(nullptr, …) has no display to open, so the answer is false
    // without trying.
    if (!display || !*display) return false;
    Connection c(xcb_connect(nullptr, nullptr));
    // A failed connection answers false; the unique_ptr still disconnects it.
    if (!c || xcb_connection_has_error(c.get())) return false;
    std::vector<xcb_window_t> roots;
    // Each screen has its own root window, and all of them are searched.
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get())); it.rem; xcb_screen_next(&it))
        roots.push_back(it.data->root);
    // Reparenting window managers wrap each top-level window in a frame: look one level deeper.
    std::vector<xcb_window_t> topLevel = Children(c.get(), roots);
    if (AnyHasClass(c.get(), topLevel, className)) return true;
    // This covers windows that a window manager has placed inside frame windows.
    return AnyHasClass(c.get(), Children(c.get(), topLevel), className);
}

}  // namespace kestrun::platform
