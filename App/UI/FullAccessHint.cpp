#include "App/UI/FullAccessHint.h"

#include "App/Model/AppModel.h"
#include "App/UI/BorderlessButton.h"
#include "App/UI/FullAccessTexts.h"
#include "App/UI/StyledLabel.h"
#include "App/UI/SymbolLabel.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace quorvel::ui {

FullAccessHint::FullAccessHint(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    const FullAccessTexts::Hint texts = FullAccessTexts::hint();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(
        new SymbolLabel(QStringLiteral("lock.shield"), TextStyle::title3, Tint::secondary, 22), 0,
        Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    text_ = new StyledLabel(texts.text, TextStyle::callout, Tint::secondary);
    text_->setWordWrap(true);
    column->addWidget(text_);
    button_ = new BorderlessButton(texts.button, TextStyle::callout, Tint::accent);
    column->addWidget(button_, 0, Qt::AlignLeft);
    row->addLayout(column, 1);
    connect(button_, &BorderlessButton::clicked, this, [this] { model_.setUpFullAccess(); });
}

QString FullAccessHint::text() const {
    return text_->text();
}

} // namespace quorvel::ui
