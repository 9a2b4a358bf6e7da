#include "App/UI/AppDelegate.h"

#include "App/Desktop/HotKey.h"
#include "App/Model/AppModel.h"
#include "App/UI/Onboarding.h"
#include "App/UI/Welcome.h"
#include "Core/Preferences.h"

#include <QPointer>

namespace quorvel::ui {

AppModel* AppDelegate::model = nullptr;

void AppDelegate::applicationDidFinishLaunching() {
    if (!model)
        return;
    // Updates are never configured in this build (distributions update the program), so no
    // update controller is started and Updater::shared().controller() stays empty.
    QPointer<AppModel> target(model);
    HotKey::shared().setAction([target] {
        if (target)
            target->ejectAll(true);
    });
    HotKey::shared().apply(Preferences::shared().hotKeyEnabled());
    Onboarding::showIfNeeded(*model);
}

bool AppDelegate::applicationShouldHandleReopen() {
    // Reopening is a natural moment to ask again for a key another program held at launch.
    HotKey::shared().retryRefused();
    Welcome::shared().show();
    return false;
}

} // namespace quorvel::ui
