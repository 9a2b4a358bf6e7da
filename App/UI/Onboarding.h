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
    static constexpr std::chrono::milliseconds launchDelay{800};
    static constexpr std::chrono::milliseconds welcomeDelay{400};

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
