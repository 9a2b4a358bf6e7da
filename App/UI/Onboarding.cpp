/*
 * Runs the first-run flow through two function-local statics: one slot for the current onboarding
 * window and one set of timings, shared by every static method of Onboarding. showIfNeeded either
 * takes the welcome bubble's path or schedules show after the launch delay. show builds a
 * HostedWindow whose content is created by a factory. Its onClose calls closed(), which marks
 * onboarding and the welcome as done, frees the host and schedules the welcome bubble after the
 * welcome delay.
 */
#include "App/UI/Onboarding.h"

#include "App/Model/AppModel.h"
#include "App/UI/HostedWindow.h"
#include "App/UI/OnboardingView.h"
#include "App/UI/Welcome.h"
#include "Core/Preferences.h"

#include <QPointer>
#include <QTimer>

namespace quorvel::ui {

namespace {

// A QPointer, so the slot reads null once the host has been deleted.
QPointer<HostedWindow>& slot() {
    static QPointer<HostedWindow> host;
    return host;
}

Onboarding::Timings& currentTimings() {
    static Onboarding::Timings timings;
    return timings;
}

void closed(HostedWindow* host) {
    Preferences& preferences = Preferences::shared();
    preferences.setOnboardingDone(true);
    preferences.setWelcomeShown(true);
    // The slot is cleared only when it still names this host, so a newer window held there is
    // kept.
    if (slot().data() == host)
        slot().clear();
    // closed runs from inside the host's own onClose, so deletion waits until control returns to
    // the event loop.
    host->deleteLater();
    // Welcome is the timer's context, so the call is dropped if that object is gone first.
    QTimer::singleShot(currentTimings().welcome, &Welcome::shared(),
                       [] { Welcome::shared().show(); });
}

} // namespace

void Onboarding::setTimings(Timings timings) {
    currentTimings() = timings;
}

Onboarding::Timings Onboarding::timings() {
    return currentTimings();
}

HostedWindow* Onboarding::window() {
    return slot().data();
}

void Onboarding::showIfNeeded(AppModel& model) {
    // After onboarding, only the welcome bubble's first-launch check runs.
    if (Preferences::shared().onboardingDone()) {
        Welcome::shared().showIfFirstLaunch();
        return;
    }
    QPointer<AppModel> weakModel(&model);
    // The model is the context and is checked again through the weak pointer, so nothing opens
    // once the model is destroyed.
    QTimer::singleShot(currentTimings().launch, &model, [weakModel] {
        if (weakModel)
            show(*weakModel);
    });
}

void Onboarding::show(AppModel& model) {
    QPointer<AppModel> weakModel(&model);
    auto* host = new HostedWindow(QStringLiteral("Welcome to Quorvel"), [weakModel]() -> QWidget* {
        // "Done" closes whichever host currently holds the slot.
        return new OnboardingView(*weakModel, [] {
            if (HostedWindow* current = slot().data())
                current->closeWindow();
        });
    });
    // However it closes; only "Done" has dealt with the login item.
    host->onClose = [host] { closed(host); };
    if (HostedWindow* earlier = slot().data()) {
        // A second onboarding replaces the first without marking anything done.
        earlier->onClose = [earlier] { earlier->deleteLater(); };
        // Closing it now runs only the deleteLater set above, so the slot assigned next is left
        // untouched.
        earlier->closeWindow();
    }
    slot() = host;
    host->show();
}

} // namespace quorvel::ui
