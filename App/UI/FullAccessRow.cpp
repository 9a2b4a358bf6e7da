/*
 * Builds the menu window's full-access invitation: a shield symbol beside a column holding the
 * invitation's title, its wrapped detail and a left-aligned borderless button, all taken from
 * FullAccessTexts::invitation. Pressing the button starts the model's full-access set-up.
 */
#include "App/UI/FullAccessRow.h"

#include "App/Model/AppModel.h"
#include "App/UI/BorderlessButton.h"
#include "App/UI/FullAccessTexts.h"
#include "App/UI/StyledLabel.h"
#include "App/UI/SymbolLabel.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace quorvel::ui {

FullAccessRow::FullAccessRow(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    const FullAccessTexts::Invitation texts = FullAccessTexts::invitation();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 9, 14, 9);
    row->setSpacing(10);
    row->addWidget(
        new SymbolLabel(QStringLiteral("lock.shield"), TextStyle::title3, Tint::secondary, 28), 0,
        Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    title_ = new StyledLabel(texts.title, TextStyle::callout, Tint::primary, QFont::Medium);
    detail_ = new StyledLabel(texts.detail, TextStyle::caption, Tint::secondary);
    detail_->setWordWrap(true);
    button_ = new BorderlessButton(texts.button, TextStyle::caption, Tint::accent);
    // The button's text doubles as its accessible name.
    button_->setAccessibleName(texts.button);
    auto* buttonFrame = new QHBoxLayout;
    buttonFrame->setContentsMargins(0, 1, 0, 0);
    buttonFrame->addWidget(button_);
    // The trailing stretch keeps the button at its own width on the left.
    buttonFrame->addStretch(1);
    column->addWidget(title_);
    column->addWidget(detail_);
    column->addLayout(buttonFrame);
    row->addLayout(column, 1);
    // model_ is held by reference, so the AppModel must outlive this row.
    connect(button_, &BorderlessButton::clicked, this, [this] { model_.setUpFullAccess(); });
}

QString FullAccessRow::title() const {
    return title_->text();
}

QString FullAccessRow::detail() const {
    return detail_->text();
}

} // namespace quorvel::ui
