#pragma once

namespace quorvel::ui {

// Runs the window app (the mode without --cli or --snapshot) until it quits; returns the exit
// status. A second start hands over to the running app and returns 0.
class AppLauncher {
public:
    static int run(int argc, char** argv);

    // A display to open windows on: $DISPLAY answers, or a platform was chosen explicitly.
    static bool hasDisplay();
};

} // namespace quorvel::ui
