/*
 * Grabs Ctrl+Alt+E on the X root window over a connection of its own, which connect() opens lazily
 * and reuses while it stays healthy. connect() finds the screen's root window, every keycode for
 * "e" and the Num Lock modifier bit, then watches the connection's file descriptor with a socket
 * notifier that calls readEvents(). grab() grabs each keycode under four lock combinations and
 * keeps them all or none. readEvents() drains the event queue, fires pressed at most once per
 * drain, and stops watching once the connection breaks. disconnect() clears every piece of
 * connection state together, so a later connect() starts fresh.
 */
#include "App/Desktop/X11HotKey.h"

#include <QSocketNotifier>
#include <cstdlib>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace quorvel {

namespace {

constexpr xcb_keysym_t keysymE = 0x0065;                              // XK_e
constexpr xcb_keysym_t keysymNumLock = 0xff7f;                        // XK_Num_Lock
constexpr uint16_t modifiers = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1; // Ctrl+Alt

// xcb replies and key symbol lists are malloc'd, so Reply frees them with std::free.
template <typename T> struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter<T>>;

} // namespace

X11HotKey::X11HotKey(std::string display) : display_(std::move(display)) {}

X11HotKey::~X11HotKey() {
    disconnect();
}

bool X11HotKey::connect() {
    // A connection that has broken is dropped and opened again, so a grab after the X server
    // restarts can still succeed.
    if (connection_ && !xcb_connection_has_error(connection_))
        return true;
    disconnect();
    int screenNumber = 0;
    // xcb_connect returns an object even when it fails, so failure shows only through
    // xcb_connection_has_error.
    connection_ = xcb_connect(display_.empty() ? nullptr : display_.c_str(), &screenNumber);
    if (xcb_connection_has_error(connection_)) {
        disconnect();
        return false;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    // The screen number comes from the display name, so ":0.1" steps once to the second root.
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem) {
        disconnect();
        return false;
    }
    root_ = screens.data->root;

    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection_);
    if (symbols) {
        Reply<xcb_keycode_t> codes(xcb_key_symbols_get_keycode(symbols, keysymE));
        // The keycode list ends with XCB_NO_SYMBOL, and every entry before it types "e".
        for (auto* code = codes.get(); code && *code != XCB_NO_SYMBOL; ++code)
            keycodes_.push_back(*code);
        Reply<xcb_keycode_t> numLockCodes(xcb_key_symbols_get_keycode(symbols, keysymNumLock));
        Reply<xcb_get_modifier_mapping_reply_t> map(xcb_get_modifier_mapping_reply(
            connection_, xcb_get_modifier_mapping(connection_), nullptr));
        if (map && numLockCodes) {
            const xcb_keycode_t* mapped = xcb_get_modifier_mapping_keycodes(map.get());
            const int perModifier = map->keycodes_per_modifier;
            // The modifier map holds 8 rows of keycodes_per_modifier keycodes each, and a row's
            // index is its modifier bit. For example, Num Lock found in row 4 gives numLock_ = 1
            // << 4, which is Mod2. The search stops at the first row found.
            for (int modifier = 0; modifier < 8 && !numLock_; ++modifier)
                for (int i = 0; i < perModifier; ++i)
                    for (auto* code = numLockCodes.get(); *code != XCB_NO_SYMBOL; ++code)
                        if (mapped[modifier * perModifier + i] == *code)
                            numLock_ = static_cast<uint16_t>(1u << modifier);
        }
        xcb_key_symbols_free(symbols);
    }
    if (!numLock_)
        numLock_ = XCB_MOD_MASK_2; // where every common keymap puts it
    // With no keycode for "e" there is nothing to grab, so the connection is not kept.
    if (keycodes_.empty()) {
        disconnect();
        return false;
    }

    notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_),
                                                  QSocketNotifier::Read);
    // The lambda captures this; the notifier is owned here and reset in disconnect(), so it never
    // outlives the object.
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readEvents(); });
    return true;
}

void X11HotKey::disconnect() {
    notifier_.reset();
    if (connection_)
        xcb_disconnect(connection_);
    connection_ = nullptr;
    keycodes_.clear();
    grabbed_.clear();
    numLock_ = 0;
}

HotKeyBackend::Grab X11HotKey::grab(std::function<void()> pressed, std::function<void(bool)>) {
    release();
    if (!connect())
        return Grab::refused;
    std::vector<std::pair<uint16_t, uint8_t>> keys;
    // With one keycode and Num Lock as Mod2, this makes four grabs: Ctrl|Alt, plus Lock, plus
    // Mod2, and plus Lock|Mod2.
    for (const uint8_t keycode : keycodes_)
        for (const uint16_t locks : {uint16_t(0), uint16_t(XCB_MOD_MASK_LOCK), numLock_,
                                     uint16_t(numLock_ | XCB_MOD_MASK_LOCK)})
            keys.emplace_back(uint16_t(modifiers | locks), keycode);

    std::vector<xcb_void_cookie_t> cookies;
    // All grab requests are sent before any is checked, so the checks wait on one round trip
    // rather than one per grab.
    for (const auto& [mods, keycode] : keys)
        cookies.push_back(xcb_grab_key_checked(connection_, 1, root_, mods, keycode,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::vector<std::pair<uint16_t, uint8_t>> taken;
    bool refused = false;
    for (size_t i = 0; i < cookies.size(); ++i) {
        Reply<xcb_generic_error_t> error(xcb_request_check(connection_, cookies[i]));
        if (error)
            refused = true; // BadAccess: another client grabbed this combination first
        else
            taken.push_back(keys[i]);
    }
    // All or nothing: the combinations already taken are released again.
    if (refused || xcb_connection_has_error(connection_)) {
        ungrab(taken);
        readEvents();
        return Grab::refused;
    }
    grabbed_ = std::move(taken);
    pressed_ = std::move(pressed);
    // Checking the grabs may have queued events that the notifier will not signal again.
    readEvents();
    return Grab::registered;
}

void X11HotKey::release() {
    // The callback is cleared first, so no event drained below can fire it.
    pressed_ = nullptr;
    if (!connection_)
        return;
    ungrab(grabbed_);
    grabbed_.clear();
    readEvents();
}

void X11HotKey::ungrab(const std::vector<std::pair<uint16_t, uint8_t>>& keys) {
    // With nothing to release, the round trip is skipped.
    if (!connection_ || keys.empty())
        return;
    for (const auto& [mods, keycode] : keys)
        xcb_ungrab_key(connection_, keycode, root_, mods);
    // A round trip, so the key is free for others when this returns.
    Reply<xcb_get_input_focus_reply_t>(
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

void X11HotKey::readEvents() {
    if (!connection_)
        return;
    bool fire = false;
    while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_)) {
        Reply<xcb_generic_event_t> event(raw);
        // Masking drops the bit that marks an event sent by another client, so such key events are
        // treated like real ones.
        const uint8_t type = event->response_type & 0x7f;
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
            continue;
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
        bool ours = false;
        for (const uint8_t keycode : keycodes_)
            ours = ours || key->detail == keycode;
        // Ctrl and Alt must both be down. Extra bits such as Num Lock or Caps Lock do not matter.
        if (!ours || (key->state & modifiers) != modifiers)
            continue;
        // Auto-repeat sends a release and a press with the same time. For example, a press at 100,
        // a release at 130 and a press at 130: only the first press fires.
        if (type == XCB_KEY_RELEASE)
            lastRelease_ = key->time;
        else if (key->time != lastRelease_ || lastRelease_ == 0) // held keys repeat as pairs
            fire = true;
    }
    if (xcb_connection_has_error(connection_)) {
        // The X server went away; nothing will fire any more. This may run inside the notifier's
        // own signal, so it is deleted later.
        if (notifier_) {
            notifier_->setEnabled(false);
            // The notifier is released from its owner and deleted later, because this code may be
            // running inside its own activated signal.
            notifier_.release()->deleteLater();
        }
        grabbed_.clear();
    }
    // The callback runs last, after the state is up to date, so it may itself call release() or
    // grab().
    if (fire && pressed_)
        pressed_();
}

} // namespace quorvel
