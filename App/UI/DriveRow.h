#pragma once

#include "Core/Drive.h"

#include <QWidget>

namespace quorvel {
class AppModel;
}

namespace quorvel::ui {

class BorderlessButton;
class Spinner;
class StyledLabel;
class SymbolLabel;

// One drive of the menu window: icon, name, summary and its eject button (a spinner while the
// drive is being ejected). The drive shown in the details window brings that window forward
// instead of ejecting.
class DriveRow : public QWidget {
    Q_OBJECT
public:
    DriveRow(AppModel& model, Drive drive, QWidget* parent = nullptr);

    const Drive& drive() const { return drive_; }
    // Re-reads the busy set and the details window's drive.
    void refresh();

    bool hovering() const { return hovering_; }
    bool isBusy() const;
    bool isInDetailsWindow() const;

    // "Eject “name”", with " (they're on one disk)" for two or more volumes.
    static QString ejectToolTip(const Drive& drive);
    // The volumes' names as the row shows them, joined as lists are.
    static QString shownNames(const Drive& drive);

    BorderlessButton* ejectButton() const { return eject_; }
    Spinner* spinner() const { return spinner_; }
    QString subtitle() const;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void press();

    AppModel& model_;
    Drive drive_;
    bool hovering_ = false;
    StyledLabel* subtitle_;
    BorderlessButton* eject_;
    QWidget* spinnerFrame_;
    Spinner* spinner_;
};

} // namespace quorvel::ui
