/*
 * Lays out a status symbol and a text side by side: a green tick when ok is true, a red
 * exclamation mark when it is false. set changes the flag, symbol, colour and text together. It
 * also keeps the accessible name equal to the text, so assistive tools read the current message.
 */
#include "App/UI/Check.h"

#include "App/UI/StyledLabel.h"
#include "App/UI/SymbolLabel.h"

#include <QHBoxLayout>

namespace quorvel::ui {

namespace {
QString symbolFor(bool ok) {
    return ok ? QStringLiteral("checkmark.circle.fill")
              : QStringLiteral("exclamationmark.circle.fill");
}
} // namespace

Check::Check(bool ok, const QString& text, TextStyle style, QWidget* parent)
    : QWidget(parent), ok_(ok) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    icon_ = new SymbolLabel(symbolFor(ok), style, ok ? Tint::green : Tint::red);
    label_ = new StyledLabel(text, style);
    row->addWidget(icon_);
    row->addWidget(label_);
    setAccessibleName(text);
}

QString Check::text() const {
    return label_->text();
}

void Check::set(bool ok, const QString& text) {
    ok_ = ok;
    icon_->setSymbol(symbolFor(ok), ok ? Tint::green : Tint::red);
    label_->setText(text);
    setAccessibleName(text);
}

} // namespace quorvel::ui
