#pragma once

#include "Core/HelperConnection.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;

namespace quorvel {
class AppModel;
}

namespace quorvel::ui {

// Full access (the root helper) as the user sees it: its state, what it means, and the button
// that sets it up. Follows the model's helper state and refreshes it whenever it comes into view.
class FullAccessStatus : public QWidget {
    Q_OBJECT
public:
    explicit FullAccessStatus(AppModel& model, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void redraw();
    void pressed();

    QPointer<AppModel> model_;
    QLabel* icon_;
    QLabel* title_;
    QLabel* explanation_;
    QPushButton* button_;
    bool registering_ = false;
};

} // namespace quorvel::ui
