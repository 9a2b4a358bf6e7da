#pragma once

#include <QWidget>

namespace quorvel {
class AppModel;
}

namespace quorvel::ui {

class BorderlessButton;
class StyledLabel;

// Tells the user that system helpers may be hidden from the scan and offers the full-access
// set-up.
class FullAccessHint : public QWidget {
    Q_OBJECT
public:
    explicit FullAccessHint(AppModel& model, QWidget* parent = nullptr);

    QString text() const;
    BorderlessButton* button() const { return button_; }

private:
    AppModel& model_;
    StyledLabel* text_;
    BorderlessButton* button_;
};

} // namespace quorvel::ui
