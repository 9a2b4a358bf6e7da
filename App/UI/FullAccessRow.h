#pragma once

#include <QWidget>

namespace quorvel {
class AppModel;
}

namespace quorvel::ui {

class BorderlessButton;
class StyledLabel;

// The menu window's invitation to set up full access while the helper is off.
class FullAccessRow : public QWidget {
    Q_OBJECT
public:
    explicit FullAccessRow(AppModel& model, QWidget* parent = nullptr);

    QString title() const;
    QString detail() const;
    BorderlessButton* button() const { return button_; }

private:
    AppModel& model_;
    StyledLabel* title_;
    StyledLabel* detail_;
    BorderlessButton* button_;
};

} // namespace quorvel::ui
