#pragma once

namespace quorvel::ui {

// The content of the tray popup, which fits itself to the room the popup has on screen.
class PopupContent {
public:
    virtual ~PopupContent() = default;
    // The height the content takes with room enough for everything.
    virtual int naturalHeight() const = 0;
    // The most the content may take; beyond it, the part that scrolls scrolls. 0: no limit.
    virtual void setAvailableHeight(int height) = 0;
};

} // namespace quorvel::ui
