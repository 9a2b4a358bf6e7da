/*
 * Checks X11HotKey through the HotKey wrapper on a real Xvfb display, pressing keys with xdotool.
 * The fixture starts one server for the whole suite and keeps it in a static member. Each test is
 * skipped with the start-up reason when there is no server. makeKey builds a fresh HotKey each
 * time, so a test can pit two clients against the same Ctrl+Alt+E. The tests check lock-key
 * variants, contention between holders, and that a refused grab releases every combination it
 * took.
 */
#include "App/Desktop/X11HotKey.h"

#include "App/Desktop/HotKey.h"
#include "tests/ui/app/EventLoop.h"
#include "tests/ui/app/XServer.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace quorvel {
namespace {

// Ctrl+Alt+E on a real X server, pressed with xdotool.
class X11HotKeyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        // release hands ownership to the static pointer, which TearDownTestSuite deletes once all
        // tests are done.
        server_ = test::XServer::start(false, &why).release();
        if (!server_)
            skipWhy_ = why;
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_)
            GTEST_SKIP() << skipWhy_;
    }
    std::unique_ptr<HotKey> makeKey() {
        return std::make_unique<HotKey>(std::make_unique<X11HotKey>(server_->display()));
    }

    static test::XServer* server_;
    static std::string skipWhy_;
};
test::XServer* X11HotKeyTest::server_ = nullptr;
std::string X11HotKeyTest::skipWhy_;

TEST_F(X11HotKeyTest, PressRunsTheActionWithAndWithoutLockKeys) {
    auto key = makeKey();
    int runs = 0;
    key->setAction([&] { ++runs; });
    key->apply(true);
    ASSERT_TRUE(key->registered());
    // A lock key adds its modifier bit to each press, so the action must still run with Num Lock
    // or Caps Lock on. Each lock is switched back off so the next round starts with none.
    for (const std::string lock : {"", "Num_Lock", "Caps_Lock"}) {
        if (!lock.empty()) {
            ASSERT_TRUE(server_->xdotool("key " + lock)); // switches the lock on
        }
        const int before = runs;
        ASSERT_TRUE(server_->xdotool("key ctrl+alt+e"));
        EXPECT_TRUE(test::spinUntil(5, [&] { return runs == before + 1; }))
            << "lock: " << (lock.empty() ? "none" : lock);
        if (!lock.empty()) {
            ASSERT_TRUE(server_->xdotool("key " + lock)); // and off again
        }
    }
    // Each of these presses misses a modifier, so runs must stay at the 3 from the loop; the pause
    // gives a wrong trigger time to arrive.
    ASSERT_TRUE(server_->xdotool("key e ctrl+e alt+e"));
    test::spinFor(0.3);
    EXPECT_EQ(runs, 3) << "only Ctrl+Alt+E may run the action";
}

TEST_F(X11HotKeyTest, KeyHeldByAnotherClientIsNotRegisteredUntilItIsFreed) {
    auto other = makeKey();
    other->apply(true);
    ASSERT_TRUE(other->registered());

    auto key = makeKey();
    key->apply(true);
    // attempted tells a refused registration apart from one that was never tried.
    EXPECT_TRUE(key->attempted());
    EXPECT_FALSE(key->registered());

    // After the holder lets go, a second apply on the refused key succeeds.
    other->apply(false); // frees the key for everyone
    key->apply(true);
    EXPECT_TRUE(key->registered());

    int runs = 0;
    key->setAction([&] { ++runs; });
    ASSERT_TRUE(server_->xdotool("key ctrl+alt+e"));
    EXPECT_TRUE(test::spinUntil(5, [&] { return runs == 1; }));

    key->apply(false);
    // other has no action set, so a press it takes cannot change runs; a rise to 2 would mean key
    // still reacted.
    other->apply(true);
    EXPECT_TRUE(other->registered());
    ASSERT_TRUE(server_->xdotool("key ctrl+alt+e"));
    test::spinFor(0.3);
    EXPECT_EQ(runs, 1) << "a key switched off still fired";
}

// A client that holds only the Num Lock combination: refusing must leave none of the other
// combinations grabbed.
TEST_F(X11HotKeyTest, RefusedGrabGivesBackTheCombinationsItGot) {
    // A separate raw connection stands in for the other client so it can grab just one modifier
    // combination.
    xcb_connection_t* c = xcb_connect(server_->display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
    // The keysym list is allocated by xcb-keysyms and freed with std::free; only its first keycode
    // is used.
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, 0x0065);
    const xcb_keycode_t e = codes[0];
    std::free(codes);
    xcb_key_symbols_free(symbols);
    const uint16_t ctrlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
    // Grabs only Ctrl+Alt with Mod2 added, so the HotKey's own attempt meets a conflict on that
    // one combination.
    ASSERT_EQ(xcb_request_check(c, xcb_grab_key_checked(c, 1, root, ctrlAlt | XCB_MOD_MASK_2, e,
                                                        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)),
              nullptr);

    auto key = makeKey();
    key->apply(true);
    EXPECT_FALSE(key->registered());

    // If the refused HotKey had kept plain Ctrl+Alt+E, this grab from another client would fail
    // with an error; a null reply means it was given back. Disconnecting drops this client's
    // grabs.
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_grab_key_checked(c, 1, root, ctrlAlt, e, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    EXPECT_EQ(error, nullptr) << "the plain combination stayed grabbed after the refusal";
    std::free(error);
    xcb_disconnect(c);
}

} // namespace
} // namespace quorvel
