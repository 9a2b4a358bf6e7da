#pragma once

#include <cstdint>
#include <string>

struct xcb_connection_t;

namespace quorvel::test {

// A window of its own that holds the keyboard focus on an X display and counts the presses of
// one key that reach it. A key that a hot key grabs goes to the grabbing client instead, so a
// press seen here is the sign that the X server handled it and no grab took it.
class KeyWitness {
public:
    // keysym: the key to count (0x65 is "e"), with any modifiers.
    KeyWitness(const std::string& display, uint32_t keysym);
    ~KeyWitness();
    KeyWitness(const KeyWitness&) = delete;
    KeyWitness& operator=(const KeyWitness&) = delete;

    // The window is mapped and has the focus.
    bool ready() const { return ready_; }
    // Presses of the key seen so far (reads what the server has sent).
    int presses();

private:
    xcb_connection_t* connection_ = nullptr;
    uint32_t window_ = 0;
    uint8_t keycode_ = 0;
    int presses_ = 0;
    bool ready_ = false;
};

} // namespace quorvel::test
