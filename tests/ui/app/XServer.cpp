#include "tests/ui/app/XServer.h"

#include "tests/support/TestSupport.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <xcb/xcb.h>

namespace fs = std::filesystem;

namespace quorvel::test {

namespace {

constexpr int firstDisplay = 110;
constexpr int lastDisplay = 129;

// The process that holds a display number's lock file; 0 when none does.
pid_t lockHolder(int number) {
    std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
    pid_t pid = 0;
    lock >> pid;
    return lock ? pid : 0;
}

// A display number is taken while its lock file names a live process.
bool displayTaken(int number) {
    if (!fs::exists("/tmp/.X" + std::to_string(number) + "-lock"))
        return fs::exists("/tmp/.X11-unix/X" + std::to_string(number));
    const pid_t pid = lockHolder(number);
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// One question to the X server at `display` on a connection of its own: `question(connection,
// root window)` answers, `otherwise` stands when the server does not answer.
template <class Answer, class Question>
Answer ask(const std::string& display, Answer otherwise, const Question& question) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    Answer answer = std::move(otherwise);
    if (!xcb_connection_has_error(c))
        answer = question(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root);
    xcb_disconnect(c);
    return answer;
}

xcb_atom_t atomNamed(xcb_connection_t* c, const std::string& name) {
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

bool answers(const std::string& display) {
    return ask(display, false, [](xcb_connection_t*, xcb_window_t) { return true; });
}

// The owner of a selection of screen 0 has taken it (a tray host, a compositing manager).
bool selectionOwned(const std::string& display, const std::string& selection) {
    return ask(display, false, [&](xcb_connection_t* c, xcb_window_t) {
        const xcb_atom_t atom = atomNamed(c, selection);
        if (atom == XCB_ATOM_NONE)
            return false;
        auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom), nullptr);
        const bool owned = owner && owner->owner != XCB_NONE;
        free(owner);
        return owned;
    });
}

bool trayReady(const std::string& display) {
    return selectionOwned(display, "_NET_SYSTEM_TRAY_S0");
}

bool compositing(const std::string& display) {
    return selectionOwned(display, "_NET_WM_CM_S0");
}

} // namespace

// A window manager has announced itself on the root window (_NET_SUPPORTING_WM_CHECK).
bool windowManagerReady(const std::string& display) {
    return ask(display, false, [](xcb_connection_t* c, xcb_window_t root) {
        const xcb_atom_t check = atomNamed(c, "_NET_SUPPORTING_WM_CHECK");
        if (check == XCB_ATOM_NONE)
            return false;
        auto* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
        const bool ready = reply && xcb_get_property_value_length(reply) > 0;
        free(reply);
        return ready;
    });
}

// The window manager frames the windows mapped from now on. It announces itself before it
// handles map requests, and a window mapped in between may never be shown (nor taken over
// later): probe windows are mapped, one after another, until one is framed (reparented).
bool windowManagerManages(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    bool framed = false;
    if (!xcb_connection_has_error(c)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        for (int attempt = 0; attempt < 20 && !framed; ++attempt) {
            const xcb_window_t probe = xcb_generate_id(c);
            xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 10, 10, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
            xcb_map_window(c, probe);
            xcb_flush(c);
            framed = waitFor(0.5, [&] {
                auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, probe), nullptr);
                const bool reparented = tree && tree->parent != screen->root;
                free(tree);
                return reparented;
            });
            xcb_destroy_window(c, probe);
            xcb_flush(c);
        }
    }
    xcb_disconnect(c);
    return framed;
}

std::unique_ptr<XServer> XServer::start(bool withTray, std::string* why, bool withWindowManager) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) {
        if (why)
            *why = "Xvfb is not installed";
        return nullptr;
    }
    // A run may ask for another screen size and panel edge (QUORVEL_TEST_SCREEN=800x600,
    // QUORVEL_TEST_TRAY_EDGE=left, or none for no tray host): the windows must fit every
    // desktop, not only the usual one.
    const char* sizeAsked = std::getenv("QUORVEL_TEST_SCREEN");
    const std::string screen =
        std::string(sizeAsked && *sizeAsked ? sizeAsked : "1024x768") + "x24";
    const char* edgeAsked = std::getenv("QUORVEL_TEST_TRAY_EDGE");
    const std::string edge = edgeAsked && *edgeAsked ? edgeAsked : "top";
    std::unique_ptr<XServer> x(new XServer);
    for (int n = firstDisplay; n <= lastDisplay && !x->server_; ++n) {
        if (displayTaken(n))
            continue;
        x->display_ = std::to_string(n).insert(0, 1, ':');
        x->server_ = HeldProcess::spawn(
            {"/usr/bin/Xvfb",
             {x->display_, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
             std::nullopt,
             false});
        // Two tests may pick the same free number at once: the display is ours only when the
        // server that answers there is the one we started (else both would share one tray).
        if (!x->server_ || !waitFor(10, [&] { return answers(x->display_); }) ||
            lockHolder(n) != x->server_->pid()) {
            x->server_.reset(); // another test took the number first: try the next
            continue;
        }
        x->number_ = n;
    }
    if (!x->server_) {
        if (why)
            *why = "no free display between :110 and :129";
        return nullptr;
    }
    // "none": a desktop without a tray host, where the app must still be reachable.
    if (withTray && edge != "none") {
        ScopedEnv display("DISPLAY", x->display_);
        // A tray of a fixed width: one that widens itself as icons dock moves the icon after Qt
        // has learnt its place, and Qt is not told (the icon's place within the tray is
        // unchanged), so a click at the place Qt reports would miss.
        x->tray_ = HeldProcess::spawn(
            {"/usr/bin/trayer",
             // At a side edge in the middle of it, so the icon is not in a corner that a
             // bottom panel could hold as well.
             {"--edge", edge, "--align", edge == "top" || edge == "bottom" ? "right" : "center",
              "--widthtype", "pixel", "--width", "96", "--height", "24", "--SetDockType", "true",
              "--transparent", "false"},
             std::nullopt,
             false});
        if (!x->tray_ || !waitFor(10, [&] { return trayReady(x->display_); })) {
            if (why)
                *why = "trayer did not take the system tray";
            return nullptr;
        }
    }
    if (withWindowManager) {
        if (::access("/usr/bin/openbox", X_OK) != 0) {
            if (why)
                *why = "openbox is not installed";
            return nullptr;
        }
        ScopedEnv display("DISPLAY", x->display_);
        x->windowManager_ =
            HeldProcess::spawn({"/usr/bin/openbox", {"--sm-disable"}, std::nullopt, false});
        if (!x->windowManager_ || !waitFor(10, [&] { return windowManagerReady(x->display_); }) ||
            !windowManagerManages(x->display_)) {
            if (why)
                *why = "openbox did not take over the screen";
            return nullptr;
        }
    }
    const char* compositorAsked = std::getenv("QUORVEL_TEST_COMPOSITOR");
    if (compositorAsked && std::string(compositorAsked) == "1") {
        if (::access("/usr/bin/xcompmgr", X_OK) != 0) {
            if (why)
                *why = "xcompmgr is not installed";
            return nullptr;
        }
        ScopedEnv display("DISPLAY", x->display_);
        x->compositor_ = HeldProcess::spawn({"/usr/bin/xcompmgr", {}, std::nullopt, false});
        if (!x->compositor_ || !waitFor(10, [&] { return compositing(x->display_); })) {
            if (why)
                *why = "xcompmgr did not take over the screen";
            return nullptr;
        }
    }
    return x;
}

XServer::~XServer() {
    compositor_.reset();
    windowManager_.reset();
    tray_.reset();
    if (server_) {
        ::kill(server_->pid(), SIGTERM);
        server_->waitGone(5);
        server_.reset();
    }
}

bool XServer::xdotool(const std::string& arguments, std::string* out) const {
    std::vector<std::string> argv = {"/usr/bin/env", "DISPLAY=" + display_, "/usr/bin/xdotool"};
    std::istringstream words(arguments);
    for (std::string word; words >> word;)
        argv.push_back(word);
    return run(argv, out, 10) == 0;
}

std::optional<std::pair<int, int>> XServer::rootPosition(uint32_t window) const {
    using Position = std::optional<std::pair<int, int>>;
    return ask(display_, Position(), [&](xcb_connection_t* c, xcb_window_t root) {
        auto* reply = xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
        const Position position =
            reply ? Position(std::pair<int, int>(reply->dst_x, reply->dst_y)) : std::nullopt;
        free(reply);
        return position;
    });
}

bool XServer::withdrawn(uint32_t window) const {
    return ask(display_, false, [&](xcb_connection_t* c, xcb_window_t root) {
        auto* attributes =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
        const bool gone = attributes && tree && attributes->map_state == XCB_MAP_STATE_UNMAPPED &&
                          tree->parent == root;
        free(attributes);
        free(tree);
        return gone;
    });
}

uint32_t XServer::windowAt(int x, int y) const {
    return ask(display_, uint32_t(0), [&](xcb_connection_t* c, xcb_window_t root) {
        xcb_window_t window = root;
        // Each step names the mapped child under the point, until a window has none there.
        for (int depth = 0; depth < 64; ++depth) {
            auto* reply = xcb_translate_coordinates_reply(
                c,
                xcb_translate_coordinates(c, root, window, static_cast<int16_t>(x),
                                          static_cast<int16_t>(y)),
                nullptr);
            if (!reply)
                return uint32_t(0);
            const xcb_window_t child = reply->child;
            free(reply);
            if (child == XCB_WINDOW_NONE)
                return uint32_t(window);
            window = child;
        }
        return uint32_t(0);
    });
}

std::vector<ServerBox> XServer::boxes(uint32_t window) const {
    return ask(display_, std::vector<ServerBox>(), [&](xcb_connection_t* c, xcb_window_t root) {
        std::vector<ServerBox> out;
        for (xcb_window_t w = window; w != root && w != XCB_WINDOW_NONE && out.size() < 64;) {
            auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
            auto* at = xcb_translate_coordinates_reply(
                c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr);
            auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
            const bool known = geometry && at && tree;
            if (known)
                out.push_back({at->dst_x, at->dst_y, geometry->width, geometry->height});
            w = known ? tree->parent : xcb_window_t(XCB_WINDOW_NONE);
            free(geometry);
            free(at);
            free(tree);
            if (!known)
                return std::vector<ServerBox>();
        }
        return out;
    });
}

} // namespace quorvel::test
