#pragma once

#include <chrono>

namespace quorvel {
class AppModel;
}

namespace quorvel::ui {

class HostedWindow;

// First run: the onboarding window "Welcome to Quorvel", shown until the user closes it once.
class Onboarding {
public:
    // The delays of the flow; tests shorten them.
    struct Timings {
        std::chrono::milliseconds launch{800};  // from launch to the onboarding window
        std::chrono::milliseconds welcome{400}; // from its close to the welcome bubble
    };
    static void setTimings(Timings timings);
    static Timings timings();

    // Called once by the app at launch: onboarding 0.8 s from now when it was never done,
    // otherwise the welcome bubble's first-launch path.
    static void showIfNeeded(AppModel& model);
    // Opens the onboarding window. However it is closed, onboarding is done afterwards and the
    // welcome bubble shows 0.4 s later.
    static void show(AppModel& model);
    // The host while the window exists, else null.
    static HostedWindow* window();
};

} // namespace quorvel::ui
