#pragma once

#include <QDialog>
#include <QList>
#include <QString>

class QPushButton;

namespace quorvel::ui {

class StyledLabel;

// A confirmation in the app's own look: a title, a message as wide as it needs (within limits),
// and its buttons at the trailing edge. Modal to the window it is opened over; Return presses
// the default button, Escape cancels.
class Sheet : public QDialog {
    Q_OBJECT
public:
    static constexpr int minMessageWidth = 300, maxMessageWidth = 440;
    enum class Role { normal, destructive, cancel };

    Sheet(const QString& title, const QString& message, QWidget* parent);

    // Buttons in the order added, left to right; the default one is filled with the accent.
    QPushButton* addButton(const QString& text, Role role, bool isDefault = false);
    QString title() const;
    QString message() const;
    QList<QPushButton*> buttons() const { return buttons_; }
    QPushButton* defaultButton() const;
    // The button that closed the sheet; null while it is open or after Escape.
    QPushButton* clickedButton() const { return clicked_; }

private:
    StyledLabel* title_;
    StyledLabel* message_;
    QWidget* buttonRow_;
    QList<QPushButton*> buttons_;
    QPushButton* clicked_ = nullptr;
};

} // namespace quorvel::ui
