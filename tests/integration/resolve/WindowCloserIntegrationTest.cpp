/*
 * Integration tests that run a private Xvfb server and check closing windows by process against
 * it. XServer picks an unused display number, starts Xvfb there and waits for its socket to
 * answer. Its destructor stops the server and removes the lock file and socket. The first test
 * spawns a window that takes WM_DELETE_WINDOW, one that does not, and a windowless process, then
 * expects ProcessControl::quitApp to succeed only for the first. The second test plays a window
 * manager itself and expects WindowCloser to send it _NET_CLOSE_WINDOW for the window that does
 * not take the delete request.
 */
#include "Core/ProcessControl.h"
#include "Platform/ProcessInspector.h"
#include "Platform/WindowCloser.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// An X server of its own on a display nobody else uses; stopped by the destructor.
struct XServer {
    // Holds a name such as ":170"; the destructor strips the colon to build the file names.
    std::string display;
    std::unique_ptr<HeldProcess> process;

    // SIGTERM lets Xvfb remove its lock file and socket; they are removed here if it could not.
    ~XServer() {
        if (process && process->alive()) {
            ::kill(process->pid(), SIGTERM);
            // Waits a bounded time for Xvfb to exit, so the leftover-file removal below runs after
            // the server is gone.
            process->waitGone(10);
        }
        process.reset();
        // For ":170" this gives "170", so the lines below remove /tmp/.X170-lock and
        // /tmp/.X11-unix/X170; the error_code overload keeps remove from throwing when a file is
        // already gone.
        const std::string n = display.substr(1);
        std::error_code ec;
        std::filesystem::remove("/tmp/.X" + n + "-lock", ec);
        std::filesystem::remove("/tmp/.X11-unix/X" + n, ec);
    }

    static std::unique_ptr<XServer> start() {
        // Tries displays :170 to :189; an existing socket or lock file marks a number as taken. If
        // all twenty are taken, start returns null.
        for (int n = 170; n < 190; ++n) {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            if (std::filesystem::exists(socket) ||
                std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            auto server = std::make_unique<XServer>();
            server->display = ":" + std::to_string(n);
            HeldProcess::Options o;
            o.program = "/usr/bin/Xvfb";
            o.args = {server->display, "-screen", "0", "320x240x24", "-nolisten", "tcp"};
            // Readiness is judged by the display socket answering, not by the spawned process.
            o.waitForReady = false;
            server->process = HeldProcess::spawn(o);
            if (!server->process)
                return nullptr;
            const bool up =
                waitFor(10, [&] { return socketAnswers(socket) || !server->process->alive(); });
            return up && server->process->alive() ? std::move(server) : nullptr;
        }
        return nullptr;
    }
};

std::string windowProgram() {
    return binDir() + "/quorvel-test-window";
}

std::unique_ptr<HeldProcess> spawnWindow(std::vector<std::string> args) {
    HeldProcess::Options o;
    o.program = windowProgram();
    o.args = std::move(args);
    return HeldProcess::spawn(o);
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    // A failed intern yields atom 0, and freeing a null reply does nothing.
    const xcb_atom_t a = reply ? reply->atom : 0;
    std::free(reply);
    return a;
}

} // namespace

TEST(WindowCloserIntegrationTest, QuitClosesTheWindowsOfTheProcess) {
    QUORVEL_REQUIRE_ROOT();
    if (!std::filesystem::exists("/usr/bin/Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed";
    auto server = XServer::start();
    ASSERT_TRUE(server) << "Xvfb did not start";

    auto polite = spawnWindow({"--display", server->display});
    auto deaf = spawnWindow({"--display", server->display, "--no-delete"});
    // A process with no window, so quitApp has nothing to close for it.
    auto windowless = HeldProcess::holder({});
    ASSERT_TRUE(polite && deaf && windowless);

    auto inspector = std::make_shared<ProcessInspector>();
    ProcessControl control(inspector, {}, {}, std::make_shared<WindowCloser>(server->display));
    // A lookup failure is recorded as a test failure, but default details are returned so the
    // remaining checks still run.
    const auto details = [&](pid_t pid) {
        auto d = inspector->details(pid);
        EXPECT_TRUE(d);
        return d.value_or(ProcessDetails{});
    };

    // Without a window manager nothing closes a window that does not take WM_DELETE_WINDOW.
    EXPECT_FALSE(control.quitApp(details(deaf->pid())));
    EXPECT_FALSE(control.quitApp(details(windowless->pid())));
    EXPECT_TRUE(control.quitApp(details(polite->pid())));
    EXPECT_TRUE(polite->waitGone(10));
    EXPECT_TRUE(deaf->alive());

    // A replaced process (other start time) is not asked at all.
    auto stale = details(deaf->pid());
    // Bumping the start time makes the details no longer match the live process with that pid.
    stale.startTime += 1;
    EXPECT_FALSE(control.quitApp(stale));
}

// With a window manager that keeps _NET_CLIENT_LIST and supports _NET_CLOSE_WINDOW, a window that
// does not take WM_DELETE_WINDOW is handed to the window manager to close. The test plays the
// window manager.
TEST(WindowCloserIntegrationTest, WindowManagerIsAskedWhenTheWindowTakesNoDeleteRequest) {
    QUORVEL_REQUIRE_ROOT();
    if (!std::filesystem::exists("/usr/bin/Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed";
    auto server = XServer::start();
    ASSERT_TRUE(server) << "Xvfb did not start";
    auto deaf = spawnWindow({"--display", server->display, "--no-delete"});
    ASSERT_TRUE(deaf);

    xcb_connection_t* wm = xcb_connect(server->display.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(wm));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(wm)).data->root;
    auto* tree = xcb_query_tree_reply(wm, xcb_query_tree(wm, root), nullptr);
    ASSERT_TRUE(tree);
    // With no window manager running, the deaf window is the only child of the root.
    ASSERT_EQ(xcb_query_tree_children_length(tree), 1);
    const xcb_window_t window = xcb_query_tree_children(tree)[0];
    std::free(tree);

    const xcb_atom_t closeWindow = atom(wm, "_NET_CLOSE_WINDOW");
    // Publishes the window in _NET_CLIENT_LIST and advertises only _NET_CLOSE_WINDOW in
    // _NET_SUPPORTED, so the window manager looks able to close it.
    xcb_change_property(wm, XCB_PROP_MODE_REPLACE, root, atom(wm, "_NET_CLIENT_LIST"),
                        XCB_ATOM_WINDOW, 32, 1, &window);
    xcb_change_property(wm, XCB_PROP_MODE_REPLACE, root, atom(wm, "_NET_SUPPORTED"), XCB_ATOM_ATOM,
                        32, 1, &closeWindow);
    // SubstructureRedirect on the root makes this connection the window manager, so a client
    // message sent to the root with that mask is delivered here.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
    xcb_change_window_attributes(wm, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(wm);

    EXPECT_TRUE(WindowCloser(server->display).closeWindowsOf(deaf->pid()));

    bool asked = false;
    EXPECT_TRUE(waitFor(10, [&] {
        while (xcb_generic_event_t* event = xcb_poll_for_event(wm)) {
            // Masking with 0x7f clears the bit that marks events delivered through SendEvent,
            // which is how such client messages arrive.
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* m = reinterpret_cast<xcb_client_message_event_t*>(event);
                // Once the matching request is seen, asked stays true; every polled event is freed
                // either way.
                asked = asked || (m->type == closeWindow && m->window == window);
            }
            std::free(event);
        }
        return asked;
    }));
    xcb_disconnect(wm);
}
