#pragma once

#include "App/Desktop/HotKeyBackend.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QSocketNotifier;
struct xcb_connection_t;

namespace quorvel {

// Ctrl+Alt+E as a key grab on the X11 root window, on a connection of its own whose events an
// event-loop socket notifier reads. The grab is made with every Num Lock and Caps Lock
// combination, since X11 matches modifiers exactly; if another client holds any of them (the
// server answers BadAccess) nothing stays grabbed and the grab is refused.
class X11HotKey : public HotKeyBackend {
public:
    // `display`: the X display name; empty means $DISPLAY.
    explicit X11HotKey(std::string display = {});
    ~X11HotKey() override;

    Grab grab(std::function<void()> pressed, std::function<void(bool)> settled) override;
    void release() override;

private:
    bool connect();
    void disconnect();
    void readEvents();
    void ungrab(const std::vector<std::pair<uint16_t, uint8_t>>& keys);

    std::string display_;
    xcb_connection_t* connection_ = nullptr;
    uint32_t root_ = 0;
    std::vector<uint8_t> keycodes_; // every keycode that types "e"
    uint16_t numLock_ = 0;          // the modifier bit Num Lock sets
    std::unique_ptr<QSocketNotifier> notifier_;
    std::vector<std::pair<uint16_t, uint8_t>> grabbed_; // (modifiers, keycode)
    std::function<void()> pressed_;
    uint32_t lastRelease_ = 0; // time of the last release of our key, to tell auto-repeat apart
};

} // namespace quorvel
