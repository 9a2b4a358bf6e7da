/*
 * Opens its own X connection, creates a 10×10 override-redirect window that asks for key-press and
 * structure events, maps it, and waits for the MapNotify. It then sets the input focus to that
 * window and reads the focus back to confirm it. ready_ becomes true only when the window was
 * mapped, the keysym resolved to a keycode, and the server reports the window as focused.
 * presses() later drains the queued events, and its count grows across calls. The destructor's
 * disconnect takes the window with it.
 */
#include "tests/ui/app/KeyWitness.h"

#include "tests/support/TestSupport.h"

#include <cstdlib>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace quorvel::test {

KeyWitness::KeyWitness(const std::string& display, uint32_t keysym) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    // A failed connection leaves ready_ false, but connection_ is kept so that the destructor
    // still disconnects it.
    if (xcb_connection_has_error(connection_))
        return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection_);
    if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym)) {
        keycode_ = codes[0];
        std::free(codes);
    }
    xcb_key_symbols_free(symbols);

    window_ = xcb_generate_id(connection_);
    const uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // Override-redirect: placed and mapped at once, with no window manager to ask.
    const uint32_t values[] = {1, events};
    // The values follow the order of the mask bits, so the override-redirect flag (1) comes before
    // the event mask.
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(connection_, window_);
    xcb_flush(connection_);
    bool mapped = false;
    waitFor(10, [&] {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            // Masking with 0x7f clears the bit that marks events delivered by SendEvent, so those
            // match too. Every other event read during this wait is discarded.
            mapped = mapped || (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
            std::free(event);
        }
        return mapped;
    });
    if (!mapped || !keycode_)
        return;
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    auto* focus = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    // A null reply, from a failed request, also leaves ready_ false.
    ready_ = focus && focus->focus == window_;
    std::free(focus);
}

KeyWitness::~KeyWitness() {
    if (connection_)
        xcb_disconnect(connection_); // its window goes with it
}

int KeyWitness::presses() {
    // Each call adds only the matching presses that arrived since the previous call.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        if ((event->response_type & 0x7f) == XCB_KEY_PRESS &&
            reinterpret_cast<xcb_key_press_event_t*>(event)->detail == keycode_)
            ++presses_;
        std::free(event);
    }
    return presses_;
}

} // namespace quorvel::test
