/*
 * Builds the full-access offer in one of two layouts from the shared full-access texts. The menu
 * layout takes the invitation's title, detail and button; the details layout takes the hint's text
 * and button and has no title. Both place a shield symbol beside a column of labels and a
 * borderless button that starts the model's full-access set-up.
 */
#include "App/UI/FullAccessHint.h"

#include "App/Model/AppModel.h"
#include "App/UI/BorderlessButton.h"
#include "App/UI/FullAccessTexts.h"
#include "App/UI/StyledLabel.h"
#include "App/UI/SymbolLabel.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace quorvel::ui {

FullAccessHint::FullAccessHint(AppModel& model, Layout layout, QWidget* parent)
    : QWidget(parent), model_(model) {
    const bool menu = layout == Layout::menu;
    QString title, text, buttonText;
    if (menu) {
        const FullAccessTexts::Invitation texts = FullAccessTexts::invitation();
        title = texts.title;
        text = texts.detail;
        buttonText = texts.button;
    } else {
        const FullAccessTexts::Hint texts = FullAccessTexts::hint();
        text = texts.text;
        buttonText = texts.button;
    }
    // The menu row is a line of the menu window, with its margins and the menu's smaller text;
    // the hint sits inside the details window's own margins.
    const TextStyle textStyle = menu ? TextStyle::caption : TextStyle::callout;
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(menu ? QMargins(14, 9, 14, 9) : QMargins());
    row->setSpacing(10);
    row->addWidget(new SymbolLabel(QStringLiteral("lock.shield"), TextStyle::title3,
                                   Tint::secondary, menu ? 28 : 22),
                   0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(menu ? 3 : 4);
    if (menu) {
        // title_ is created only in the menu layout and stays null otherwise, which title() checks
        // before reading it.
        title_ = new StyledLabel(title, TextStyle::callout, Tint::primary, QFont::Medium);
        column->addWidget(title_);
    }
    text_ = new StyledLabel(text, textStyle, Tint::secondary);
    text_->setWordWrap(true);
    column->addWidget(text_);
    // The button takes the same text style as the text above it: caption in the menu, callout in
    // details.
    button_ = new BorderlessButton(buttonText, textStyle, Tint::accent);
    if (menu) {
        button_->setAccessibleName(buttonText);
        auto* buttonFrame = new QHBoxLayout;
        buttonFrame->setContentsMargins(0, 1, 0, 0);
        buttonFrame->addWidget(button_);
        // The stretch after the button keeps it at its own width on the left rather than spreading
        // it across the column.
        buttonFrame->addStretch(1);
        column->addLayout(buttonFrame);
    } else {
        column->addWidget(button_, 0, Qt::AlignLeft);
    }
    row->addLayout(column, 1);
    // model_ is a reference captured through this, so the AppModel must outlive the hint; the
    // connection itself ends with the widget.
    connect(button_, &BorderlessButton::clicked, this, [this] { model_.setUpFullAccess(); });
}

QString FullAccessHint::title() const {
    return title_ ? title_->text() : QString();
}

QString FullAccessHint::text() const {
    return text_->text();
}

} // namespace quorvel::ui
