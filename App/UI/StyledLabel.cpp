#include "App/UI/StyledLabel.h"

namespace quorvel::ui {

StyledLabel::StyledLabel(const QString& text, TextStyle style, Tint tint, QFont::Weight weight,
                         QWidget* parent)
    : QLabel(text, parent), tint_(tint) {
    setFont(Look::font(style, weight));
    setTextFormat(Qt::PlainText);
    applyColor();
    connect(Look::instance(), &Look::appearanceChanged, this, [this] { applyColor(); });
}

void StyledLabel::setTint(Tint tint) {
    tint_ = tint;
    applyColor();
}

void StyledLabel::setOpacity(double opacity) {
    opacity_ = opacity;
    applyColor();
}

QColor StyledLabel::textColor() const {
    QColor c = Look::color(tint_);
    c.setAlphaF(float(c.alphaF() * opacity_));
    return c;
}

void StyledLabel::applyColor() {
    QPalette p = palette();
    const QColor c = textColor();
    QColor dimmed = c;
    dimmed.setAlphaF(float(c.alphaF() * 0.45));
    for (auto group : {QPalette::Active, QPalette::Inactive})
        p.setColor(group, QPalette::WindowText, c);
    p.setColor(QPalette::Disabled, QPalette::WindowText, dimmed);
    setPalette(p);
}

} // namespace quorvel::ui
