/*
 * Builds the app's model with desktop notifications and the details window filled in, and
 * publishes it through AppDelegate::model. It then creates the tray popup, whose content comes
 * from a factory; the default factory makes the drive list. StatusIcon is given the popup's tray
 * icon and a click handler that opens the popup. The destructor clears these hooks before
 * releasing the popup.
 */
#include "App/UI/QuorvelApp.h"

#include "App/UI/DriveListView.h"
#include "App/UI/MenuBarExtra.h"
#include "App/UI/NotifierLink.h"
#include "App/UI/ReadinessPanel.h"
#include "App/UI/SettingsWindow.h"
#include "App/UI/StatusIcon.h"
#include "App/UI/Welcome.h"

#include <QApplication>

namespace quorvel::ui {

namespace {

// Desktop notifications and the details window, unless a test brought its own.
AppModel::Services withDesktop(AppModel::Services services) {
    // Each service is filled in only when it is null, so one passed in by a test stays.
    if (!services.notifier)
        services.notifier = std::make_shared<NotifierLink>();
    if (!services.presenter)
        services.presenter = [](AppModel& model) -> std::unique_ptr<DetailsPresenter> {
            return std::make_unique<ReadinessPanel>(model);
        };
    return services;
}

} // namespace

// Empty services and the drive list as the popup's content.
QuorvelApp::QuorvelApp() : QuorvelApp({}, driveList) {}

QWidget* QuorvelApp::driveList(AppModel& model) {
    DriveListView::Actions actions;
    actions.closeWelcome = [] { Welcome::shared().dismiss(); };
    actions.openSettings = [&model] {
        // The popup holds the pointer; it makes way for the window it opens.
        if (QWidget* popup = QApplication::activePopupWidget())
            popup->hide();
        SettingsWindow::show(model, SettingsView::Tab::general);
    };
    return new DriveListView(model, {}, std::move(actions));
}

QuorvelApp::QuorvelApp(AppModel::Services services, ContentFactory content) {
    model_ = std::make_unique<AppModel>(true, withDesktop(std::move(services)));
    AppDelegate::model = model_.get();
    extra_ = std::make_unique<MenuBarExtra>(
        [this, content = std::move(content)] { return content(*model_); });
    StatusIcon::setTrayIcon(extra_->trayIcon());
    StatusIcon::setClickHandler([this] { extra_->open(); });
}

QuorvelApp::~QuorvelApp() {
    // The handler captures this, so it is cleared first and cannot run while the app is being
    // destroyed.
    StatusIcon::setClickHandler({});
    StatusIcon::setTrayIcon(nullptr);
    extra_.reset();
    // Cleared only if the delegate still points at this app's model.
    if (AppDelegate::model == model_.get())
        AppDelegate::model = nullptr;
}

} // namespace quorvel::ui
