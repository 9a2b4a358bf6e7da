/*
 * Builds a window-modal dialog with a wrapped title and message sized to their text, then a row
 * that buttons are added to afterwards. Each button records itself as the clicked one and then
 * rejects the dialog for the cancel role or accepts it for any other role, so callers read the
 * outcome from the dialog's result or from clickedButton.
 */
#include "App/UI/Sheet.h"

#include "App/UI/LookStyle.h"
#include "App/UI/StyledLabel.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

namespace quorvel::ui {

Sheet::Sheet(const QString& title, const QString& message, QWidget* parent)
    // With a title but no button at all, Qt leaves the decorations to the window manager,
    // which then adds minimize and maximize; a close button (it cancels) keeps them off.
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint) {
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Quorvel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 18, 20, 16);
    column->setSpacing(8);
    title_ = new StyledLabel(title, TextStyle::headline, Tint::primary, QFont::DemiBold, this);
    title_->setObjectName("sheetTitle");
    title_->setWordWrap(true);
    message_ = new StyledLabel(message, TextStyle::callout, Tint::secondary, QFont::Normal, this);
    message_->setObjectName("sheetMessage");
    message_->setWordWrap(true);
    // As wide as the text needs: short messages stay on one line, long ones wrap within limits.
    const int wanted = std::max(message_->fontMetrics().horizontalAdvance(message),
                                title_->fontMetrics().horizontalAdvance(title));
    // Both labels get this same fixed width, so the title wraps alongside the message. For
    // example, a 600 px text gives 600/3+120 = 320; a 30 px text gives 130, clamped up to 300; a
    // 1200 px text gives 520, clamped down to 440.
    const int width = std::clamp(wanted / 3 + 120, minMessageWidth, maxMessageWidth);
    message_->setFixedWidth(width);
    title_->setFixedWidth(width);
    column->addWidget(title_);
    column->addWidget(message_);
    column->addSpacing(8);
    buttonRow_ = new QWidget(this);
    auto* row = new QHBoxLayout(buttonRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // The stretch goes in before any button, so every button added later lands after it, at the
    // trailing edge.
    row->addStretch(1);
    column->addWidget(buttonRow_);
    // The dialog takes its layout's size hint and cannot be resized, so it follows the fixed label
    // widths.
    column->setSizeConstraint(QLayout::SetFixedSize);
}

QPushButton* Sheet::addButton(const QString& text, Role role, bool isDefault) {
    auto* button = new QPushButton(text, buttonRow_);
    button->setFont(Look::font(TextStyle::body));
    button->setProperty(LookStyle::destructiveProperty, role == Role::destructive);
    button->setAutoDefault(isDefault);
    button->setDefault(isDefault);
    buttonRow_->layout()->addWidget(button);
    buttons_.append(button);
    // clicked_ is set before reject or accept, so it is already in place when the dialog finishes;
    // Escape rejects without passing here, which leaves it null.
    connect(button, &QPushButton::clicked, this, [this, button, role] {
        clicked_ = button;
        if (role == Role::cancel)
            reject();
        else
            accept();
    });
    // Focus goes to the default button, so the keyboard starts there.
    if (isDefault)
        button->setFocus(Qt::OtherFocusReason);
    return button;
}

QString Sheet::title() const {
    return title_->text();
}

QString Sheet::message() const {
    return message_->text();
}

QPushButton* Sheet::defaultButton() const {
    // The first added button marked default wins; null when none was added as default.
    for (QPushButton* button : buttons_)
        if (button->isDefault())
            return button;
    return nullptr;
}

} // namespace quorvel::ui
