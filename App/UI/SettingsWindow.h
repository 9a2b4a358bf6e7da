#pragma once

#include "App/UI/SettingsView.h"

namespace quorvel {
class AppModel;
}

namespace quorvel::ui {

class HostedWindow;

// The one settings window, "Quorvel Settings".
class SettingsWindow {
public:
    // Opens the window on `tab`, or brings the open one forward (it then keeps its tab).
    static void show(AppModel& model, SettingsView::Tab tab = SettingsView::Tab::general);
    // The host while the window exists, else null.
    static HostedWindow* window();
};

} // namespace quorvel::ui
