#pragma once

#include <functional>

namespace quorvel {
class AppModel;
}

namespace quorvel::ui {

// Wires the app at launch and answers a second start of the running app.
class AppDelegate {
public:
    // The app's one model, set by the scene when it is created.
    static AppModel* model;

    // The hot key pointed at Eject All and switched as the settings say, then first-run
    // onboarding. Does nothing without a model.
    void applicationDidFinishLaunching();
    // A second start while the app runs: shows the welcome bubble. Answers false: nothing else
    // is to be done.
    bool applicationShouldHandleReopen();
};

} // namespace quorvel::ui
