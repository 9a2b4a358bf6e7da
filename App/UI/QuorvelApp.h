#pragma once

#include "App/Model/AppModel.h"
#include "App/UI/AppDelegate.h"

#include <QObject>
#include <functional>
#include <memory>

class QWidget;

namespace quorvel::ui {

class MenuBarExtra;

// The app's scene: the one model, the delegate, and the tray icon whose popup shows the drive
// list.
class QuorvelApp : public QObject {
    Q_OBJECT
public:
    using ContentFactory = std::function<QWidget*(AppModel& model)>;

    // The real system, with desktop notifications.
    QuorvelApp();
    // `services` and `content` (the popup's view) for tests.
    QuorvelApp(AppModel::Services services, ContentFactory content);
    ~QuorvelApp() override;

    // The popup's view: the live drive list.
    static QWidget* driveList(AppModel& model);

    AppDelegate& delegate() { return delegate_; }
    AppModel& model() const { return *model_; }
    MenuBarExtra& extra() const { return *extra_; }

private:
    AppDelegate delegate_;
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<MenuBarExtra> extra_;
};

} // namespace quorvel::ui
