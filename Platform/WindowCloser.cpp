/*
 * Closes the X11 windows that belong to one process id. `closeWindowsOf` takes the display name
 * from the constructor or `DISPLAY`, reaches libxcb and its EWMH helpers only through the `xcb()`
 * table, connects, and walks each screen's top-level windows, keeping those whose `_NET_WM_PID`
 * equals the pid. A matching window that lists `WM_DELETE_WINDOW` in its `WM_PROTOCOLS` gets that
 * client message directly. Otherwise the window manager is asked to close it through
 * `_NET_CLOSE_WINDOW`, but only when that screen advertises support. The `Connection` and `Reply`
 * wrappers release the connection and the replies on every return path.
 */
#include "Platform/WindowCloser.h"

#include "Shared/LazyLibrary.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

namespace quorvel {

namespace {

// libxcb and its EWMH helpers, loaded when a window is first to be closed: a scan or an eject
// without windows never needs them, and linking them would cost every start of the program.
// Only exported functions: the header's inline EWMH readers are replaced by what they call.
#define QUORVEL_XCB_FUNCTIONS(X)                                                                   \
    X(xcb_connect)                                                                                 \
    X(xcb_connection_has_error)                                                                    \
    X(xcb_disconnect)                                                                              \
    X(xcb_get_input_focus)                                                                         \
    X(xcb_get_input_focus_reply)                                                                   \
    X(xcb_get_property)                                                                            \
    X(xcb_get_property_reply)                                                                      \
    X(xcb_get_property_value)                                                                      \
    X(xcb_get_property_value_length)                                                               \
    X(xcb_intern_atom)                                                                             \
    X(xcb_intern_atom_reply)                                                                       \
    X(xcb_query_tree)                                                                              \
    X(xcb_query_tree_children)                                                                     \
    X(xcb_query_tree_children_length)                                                              \
    X(xcb_query_tree_reply)                                                                        \
    X(xcb_send_event)                                                                              \
    X(xcb_ewmh_get_atoms_reply)                                                                    \
    X(xcb_ewmh_get_atoms_reply_wipe)                                                               \
    X(xcb_ewmh_get_cardinal_reply)                                                                 \
    X(xcb_ewmh_get_client_list)                                                                    \
    X(xcb_ewmh_get_supported)                                                                      \
    X(xcb_ewmh_get_windows_reply)                                                                  \
    X(xcb_ewmh_get_windows_reply_wipe)                                                             \
    X(xcb_ewmh_get_wm_pid)                                                                         \
    X(xcb_ewmh_init_atoms)                                                                         \
    X(xcb_ewmh_init_atoms_replies)                                                                 \
    X(xcb_ewmh_request_close_window)

// The table named `Xcb` gets one entry per listed function. Its `loaded` flag is checked in
// `closeWindowsOf` before any entry is called.
QUORVEL_LAZY_TABLE(Xcb, QUORVEL_XCB_FUNCTIONS);
#undef QUORVEL_XCB_FUNCTIONS

// Every call site goes through this accessor, naming both shared objects, so neither library is
// linked into the program.
const Xcb& xcb() {
    return lazyLibrary<Xcb>({"libxcb.so.1", "libxcb-ewmh.so.2"});
}

// Lets `Connection` disconnect on each return of `closeWindowsOf`, including the early ones after
// a failed EWMH setup.
struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb().xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// libxcb hands out replies allocated with `malloc`, so they are released with `free`.
template <typename T> struct FreeReply {
    void operator()(T* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeReply<T>>;

// With `only_if_exists` 0 the server creates the atom if needed. A failed reply yields
// `XCB_ATOM_NONE`, which `takesDeleteWindow` treats as "not usable".
xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    const auto cookie = xcb().xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
    Reply<xcb_intern_atom_reply_t> reply(xcb().xcb_intern_atom_reply(c, cookie, nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The managed top-level windows of one screen, or the root's children without a window manager.
std::vector<xcb_window_t> topLevelWindows(xcb_ewmh_connection_t* ewmh, int screen) {
    std::vector<xcb_window_t> windows;
    xcb_ewmh_get_windows_reply_t list{};
    // Prefers the window manager's `_NET_CLIENT_LIST`. The wipe frees the list only after it has
    // been copied out.
    if (xcb().xcb_ewmh_get_windows_reply(ewmh, xcb().xcb_ewmh_get_client_list(ewmh, screen), &list,
                                         nullptr)) {
        windows.assign(list.windows, list.windows + list.windows_len);
        xcb().xcb_ewmh_get_windows_reply_wipe(&list);
        return windows;
    }
    xcb_connection_t* c = ewmh->connection;
    // Fallback when the client list cannot be read: the root window's direct children stand in for
    // the top-level windows.
    const auto cookie = xcb().xcb_query_tree(c, ewmh->screens[screen]->root);
    Reply<xcb_query_tree_reply_t> tree(xcb().xcb_query_tree_reply(c, cookie, nullptr));
    if (tree) {
        const xcb_window_t* children = xcb().xcb_query_tree_children(tree.get());
        windows.assign(children, children + xcb().xcb_query_tree_children_length(tree.get()));
    }
    return windows;
}

// True only when `_NET_SUPPORTED` can be read and contains `_NET_CLOSE_WINDOW`; an unreadable
// property counts as no support.
bool supportsCloseRequest(xcb_ewmh_connection_t* ewmh, int screen) {
    xcb_ewmh_get_atoms_reply_t supported{};
    if (!xcb().xcb_ewmh_get_atoms_reply(ewmh, xcb().xcb_ewmh_get_supported(ewmh, screen),
                                        &supported, nullptr))
        return false;
    const bool found = std::find(supported.atoms, supported.atoms + supported.atoms_len,
                                 ewmh->_NET_CLOSE_WINDOW) != supported.atoms + supported.atoms_len;
    xcb().xcb_ewmh_get_atoms_reply_wipe(&supported);
    return found;
}

bool takesDeleteWindow(xcb_connection_t* c, xcb_window_t window, xcb_atom_t protocols,
                       xcb_atom_t deleteWindow) {
    if (protocols == XCB_ATOM_NONE || deleteWindow == XCB_ATOM_NONE)
        return false;
    // Reads the property without deleting it (`delete` is 0). The length is counted in 32-bit
    // units, so at most 64 protocol atoms are looked at.
    const auto cookie = xcb().xcb_get_property(c, 0, window, protocols, XCB_ATOM_ATOM, 0, 64);
    Reply<xcb_get_property_reply_t> reply(xcb().xcb_get_property_reply(c, cookie, nullptr));
    // Atoms are 32-bit values, so a property stored in any other format cannot be read as an atom
    // array.
    if (!reply || reply->format != 32)
        return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb().xcb_get_property_value(reply.get()));
    // The value length is in bytes. For example, 12 bytes is 3 atoms.
    const int count = xcb().xcb_get_property_value_length(reply.get()) / 4;
    return std::find(atoms, atoms + count, deleteWindow) != atoms + count;
}

void sendDeleteWindow(xcb_connection_t* c, xcb_window_t window, xcb_atom_t protocols,
                      xcb_atom_t deleteWindow) {
    // An ICCCM protocol message: its type is `WM_PROTOCOLS`, the first data word names the
    // protocol and the second carries the timestamp.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = protocols;
    event.data.data32[0] = deleteWindow;
    event.data.data32[1] = XCB_CURRENT_TIME;
    // Sent to the window itself with an empty event mask, which delivers it to the client that
    // created the window. Propagation is off.
    xcb().xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT,
                         reinterpret_cast<const char*>(&event));
}

} // namespace

WindowCloser::WindowCloser(std::optional<std::string> display) : display_(std::move(display)) {}

// Returns true only when at least one close request was sent and the server then answered the sync
// round trip on an error-free connection.
bool WindowCloser::closeWindowsOf(int32_t pid) const {
    // A non-positive pid names no single process, so nothing is matched.
    if (pid <= 0)
        return false;
    std::string name;
    // A display given to the constructor wins over `DISPLAY`. An empty name from either source
    // means there is no display to reach.
    if (display_) {
        name = *display_;
    } else if (const char* env = std::getenv("DISPLAY")) {
        name = env;
    }
    if (name.empty())
        return false;
    // Without libxcb no display can be reached either.
    if (!xcb().loaded)
        return false;

    Connection connection(xcb().xcb_connect(name.c_str(), nullptr));
    xcb_connection_t* c = connection.get();
    if (!c || xcb().xcb_connection_has_error(c))
        return false;

    xcb_ewmh_connection_t ewmh{};
    // Sends the intern requests for the EWMH atoms, such as `_NET_CLOSE_WINDOW`. Collecting their
    // replies fills `ewmh`, which everything below depends on.
    xcb_intern_atom_cookie_t* cookies = xcb().xcb_ewmh_init_atoms(c, &ewmh);
    if (!cookies || !xcb().xcb_ewmh_init_atoms_replies(&ewmh, cookies, nullptr))
        return false;
    const xcb_atom_t protocols = internAtom(c, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = internAtom(c, "WM_DELETE_WINDOW");

    bool delivered = false;
    // Each screen has its own root, so its client list and `_NET_SUPPORTED` are read separately.
    for (int screen = 0; screen < ewmh.nb_screens; ++screen) {
        std::optional<bool> closeRequest; // asked of the window manager only when needed
        for (xcb_window_t window : topLevelWindows(&ewmh, screen)) {
            uint32_t windowPid = 0;
            // Windows without a readable `_NET_WM_PID`, or with another process's pid, are
            // skipped. The pid is compared as unsigned because the property is a CARDINAL.
            if (!xcb().xcb_ewmh_get_cardinal_reply(&ewmh, xcb().xcb_ewmh_get_wm_pid(&ewmh, window),
                                                   &windowPid, nullptr) ||
                windowPid != static_cast<uint32_t>(pid))
                continue;
            // The client's own `WM_DELETE_WINDOW` is preferred; the window manager is asked only
            // when the window does not take it.
            if (takesDeleteWindow(c, window, protocols, deleteWindow)) {
                sendDeleteWindow(c, window, protocols, deleteWindow);
                delivered = true;
                continue;
            }
            // Asked at most once per screen, and only if some matching window lacks
            // `WM_DELETE_WINDOW`.
            if (!closeRequest)
                closeRequest = supportsCloseRequest(&ewmh, screen);
            if (*closeRequest) {
                xcb().xcb_ewmh_request_close_window(&ewmh, screen, window, XCB_CURRENT_TIME,
                                                    XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
                delivered = true;
            }
        }
    }
    // A round trip makes sure the server has taken the requests before the connection closes.
    Reply<xcb_get_input_focus_reply_t> sync(
        xcb().xcb_get_input_focus_reply(c, xcb().xcb_get_input_focus(c), nullptr));
    // For example, a request that was sent but followed by a broken connection still yields false,
    // as does a run with no matching window.
    const bool ok = delivered && sync && !xcb().xcb_connection_has_error(c);
    xcb_ewmh_connection_wipe(&ewmh);
    return ok;
}

} // namespace quorvel
