#pragma once

#include <QWidget>

namespace quorvel {
class AppModel;
}

namespace quorvel::ui {

class BorderlessButton;
class StyledLabel;

// Offers the full-access set-up while it is off: in the details window as a hint that system
// helpers may be hidden from the scan, in the menu window as a row with a title of its own.
class FullAccessHint : public QWidget {
    Q_OBJECT
public:
    enum class Layout { details, menu };
    explicit FullAccessHint(AppModel& model, Layout layout = Layout::details,
                            QWidget* parent = nullptr);

    // Empty in the details layout, which has no title.
    QString title() const;
    QString text() const;
    BorderlessButton* button() const { return button_; }

private:
    AppModel& model_;
    StyledLabel* title_ = nullptr;
    StyledLabel* text_;
    BorderlessButton* button_;
};

} // namespace quorvel::ui
