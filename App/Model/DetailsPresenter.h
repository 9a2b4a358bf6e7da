#pragma once

namespace quorvel {

// The details window as the app model drives it. The window's controller implements it; the
// model creates it on first use through the factory it was given.
class DetailsPresenter {
public:
    virtual ~DetailsPresenter() = default;
    // Creates the window on first use, activates the app and brings the window to the front.
    virtual void show() = 0;
    // Hides the window when it exists (it is not closed).
    virtual void orderOut() = 0;
};

} // namespace quorvel
