#pragma once

#include <cstdint>

namespace quorvel {

// Asks a process's top-level windows to close, the way a window manager's close button does.
class WindowClosing {
public:
    virtual ~WindowClosing() = default;

    // True when a close request reached at least one window of the pid; false without a display
    // or without such a window.
    virtual bool closeWindowsOf(int32_t pid) const = 0;
};

} // namespace quorvel
