#pragma once

#include <QWidget>
#include <functional>

namespace quorvel {
class AppModel;
}

namespace quorvel::ui {

class BorderlessButton;
class StyledLabel;

// Tells the user that system helpers may be hidden from the scan and offers the full-access
// set-up (or, while it waits for approval, the settings that approve it).
class FullAccessHint : public QWidget {
    Q_OBJECT
public:
    explicit FullAccessHint(AppModel& model, QWidget* parent = nullptr);

    // What "Open System Settings" does; the platform's own by default.
    void setOpenLoginItemsSettings(std::function<void()> open);

    QString text() const;
    BorderlessButton* button() const { return button_; }

private:
    void refresh();
    void press();

    AppModel& model_;
    std::function<void()> openLoginItemsSettings_;
    StyledLabel* text_;
    BorderlessButton* button_;
};

} // namespace quorvel::ui
