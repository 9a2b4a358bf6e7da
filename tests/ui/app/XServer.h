#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::test {

class HeldProcess;

// A window's box on the root window, in the X server's own (device) pixels.
struct ServerBox {
    int x = 0, y = 0, width = 0, height = 0;
    bool contains(const ServerBox& o) const {
        return o.x >= x && o.y >= y && o.x + o.width <= x + width && o.y + o.height <= y + height;
    }
};

// A private X server (Xvfb) on a free display number of this test area (:110 to :129), optionally
// with a tray host (trayer, at the edge QUORVEL_TEST_TRAY_EDGE names; none for "none") and a
// window manager (openbox), and a compositing manager (xcompmgr) when QUORVEL_TEST_COMPOSITOR is
// 1; all are stopped by the destructor.
class XServer {
public:
    // nullptr (and the reason in *why) when Xvfb (or a tray host or window manager asked for)
    // cannot be started.
    static std::unique_ptr<XServer> start(bool withTray, std::string* why = nullptr,
                                          bool withWindowManager = false);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& display() const { return display_; } // ":110"
    // Runs xdotool with these arguments on this display; true when it exits 0.
    bool xdotool(const std::string& arguments, std::string* out = nullptr) const;
    // Where the X server has the top-left corner of `window` now, on the root window; absent
    // when it cannot say.
    std::optional<std::pair<int, int>> rootPosition(uint32_t window) const;
    // True once `window` is unmapped and the window manager has let it go (its parent is the
    // root again), so showing it again is a new map the window manager places afresh.
    bool withdrawn(uint32_t window) const;
    // The innermost window the X server has at (x, y) on the root window, which is the one a
    // click there reaches; 0 when it cannot say.
    uint32_t windowAt(int x, int y) const;
    // The box of `window` and those of the windows that hold it, innermost first, up to the
    // top-level one (a child of the root window); empty when it cannot say.
    std::vector<ServerBox> boxes(uint32_t window) const;

private:
    XServer() = default;
    int number_ = -1;
    std::string display_;
    std::unique_ptr<HeldProcess> server_;
    std::unique_ptr<HeldProcess> tray_;
    std::unique_ptr<HeldProcess> windowManager_;
    std::unique_ptr<HeldProcess> compositor_;
};

} // namespace quorvel::test
