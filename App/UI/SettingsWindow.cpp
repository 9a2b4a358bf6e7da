#include "App/UI/SettingsWindow.h"

#include "App/Desktop/HotKey.h"
#include "App/Model/AppModel.h"
#include "App/UI/HostedWindow.h"

#include <QPointer>

namespace quorvel::ui {

namespace {

QPointer<HostedWindow>& slot() {
    static QPointer<HostedWindow> host;
    return host;
}

} // namespace

HostedWindow* SettingsWindow::window() {
    return slot().data();
}

void SettingsWindow::show(AppModel& model, SettingsView::Tab tab) {
    if (HostedWindow* host = slot().data()) {
        host->show();
        return;
    }
    // A key another program held earlier may be free now: the General tab says how it is.
    HotKey::shared().retryRefused();
    QPointer<AppModel> weakModel(&model);
    auto* host =
        new HostedWindow(QStringLiteral("Quorvel Settings"), [weakModel, tab]() -> QWidget* {
            return new SettingsView(*weakModel, tab);
        });
    host->onClose = [host] {
        slot().clear();
        host->deleteLater();
    };
    slot() = host;
    host->show();
}

} // namespace quorvel::ui
