#pragma once

#include "Platform/WindowClosing.h"

#include <optional>
#include <string>

namespace quorvel {

// Closes a process's windows on an X11 display: finds the top-level windows whose _NET_WM_PID is
// the pid (the window manager's _NET_CLIENT_LIST, or the root's children when no window manager
// keeps one) and sends each WM_DELETE_WINDOW when it takes it, else _NET_CLOSE_WINDOW when the
// window manager supports it.
class WindowCloser final : public WindowClosing {
public:
    // display: absent means $DISPLAY at each call.
    explicit WindowCloser(std::optional<std::string> display = std::nullopt);

    bool closeWindowsOf(int32_t pid) const override;

private:
    std::optional<std::string> display_;
};

} // namespace quorvel
