#include "App/UI/QuorvelApp.h"

#include "App/Notifier.h"
#include "App/UI/MenuBarExtra.h"
#include "App/UI/StatusIcon.h"

#include <QLabel>

namespace quorvel::ui {

namespace {

AppModel::Services withNotifier(AppModel::Services services) {
    if (!services.notifier)
        services.notifier = std::make_shared<Notifier>();
    return services;
}

} // namespace

QuorvelApp::QuorvelApp()
    : QuorvelApp({}, [](AppModel&) -> QWidget* { return new QLabel(QStringLiteral("Drives")); }) {}

QuorvelApp::QuorvelApp(AppModel::Services services, ContentFactory content) {
    model_ = std::make_unique<AppModel>(true, withNotifier(std::move(services)));
    AppDelegate::model = model_.get();
    extra_ = std::make_unique<MenuBarExtra>(
        [this, content = std::move(content)] { return content(*model_); });
    StatusIcon::setTrayIcon(extra_->trayIcon());
    StatusIcon::setClickHandler([this] { extra_->open(); });
}

QuorvelApp::~QuorvelApp() {
    StatusIcon::setClickHandler({});
    StatusIcon::setTrayIcon(nullptr);
    extra_.reset();
    if (AppDelegate::model == model_.get())
        AppDelegate::model = nullptr;
}

} // namespace quorvel::ui
