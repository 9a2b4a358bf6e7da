#pragma once

#include "Core/HelperConnection.h"

#include <QWidget>
#include <functional>

namespace quorvel {
class AppModel;
}

namespace quorvel::ui {

class BorderlessButton;
class StyledLabel;

// The menu window's invitation to set up full access while the helper is off or waits for
// approval.
class FullAccessRow : public QWidget {
    Q_OBJECT
public:
    // `openLoginItemsSettings`: what the waiting state's button does.
    FullAccessRow(AppModel& model, HelperConnection::State state,
                  std::function<void()> openLoginItemsSettings, QWidget* parent = nullptr);

    HelperConnection::State state() const { return state_; }
    void setState(HelperConnection::State state);

    QString title() const;
    QString detail() const;
    BorderlessButton* button() const { return button_; }

private:
    AppModel& model_;
    HelperConnection::State state_;
    std::function<void()> openLoginItemsSettings_;
    StyledLabel* title_;
    StyledLabel* detail_;
    BorderlessButton* button_;
};

} // namespace quorvel::ui
