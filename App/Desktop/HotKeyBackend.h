#pragma once

#include <functional>

namespace quorvel {

// One way of making Ctrl+Alt+E a global key: an X11 key grab, the desktop portal, or none.
class HotKeyBackend {
public:
    enum class Grab {
        registered, // the key is ours now
        refused,    // another program holds it, or this session offers no global keys
        pending,    // the answer comes later through `settled`
    };

    virtual ~HotKeyBackend() = default;

    // Takes the key. `pressed` runs on the main thread at every press while the key is held;
    // `settled` runs once, on the main thread, when a pending grab is answered (true: the key
    // will fire). Only one grab at a time: release() comes before the next grab().
    virtual Grab grab(std::function<void()> pressed, std::function<void(bool)> settled) = 0;
    // Gives the key back; a pending grab is abandoned and never settles.
    virtual void release() = 0;
};

} // namespace quorvel
