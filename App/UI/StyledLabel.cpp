/*
 * Shows plain text in a look font, with the palette's text colour taken from the tint times an
 * extra opacity and set again on each appearance change. In elided mode it paints one line itself,
 * cut at the right with an ellipsis, lets layouts shrink it to zero width, and sets the full text
 * as tooltip only when it does not fit.
 */
#include "App/UI/StyledLabel.h"

#include <QPainter>

namespace quorvel::ui {

StyledLabel::StyledLabel(const QString& text, TextStyle style, Tint tint, QFont::Weight weight,
                         QWidget* parent)
    : QLabel(text, parent), tint_(tint) {
    setFont(Look::font(style, weight));
    // Plain text means markup in the text is shown as written, not read as rich text.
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
    // For example, a tint alpha of 0.8 with opacity 0.5 gives 0.4.
    c.setAlphaF(float(c.alphaF() * opacity_));
    return c;
}

void StyledLabel::setElided(bool elided) {
    elided_ = elided;
    setWordWrap(false);
    // An ignored horizontal policy lets the layout give any width regardless of the text's width;
    // the height stays fixed.
    setSizePolicy(elided ? QSizePolicy::Ignored : QSizePolicy::Preferred, QSizePolicy::Fixed);
    updateGeometry();
    update();
}

QSize StyledLabel::minimumSizeHint() const {
    if (!elided_)
        return QLabel::minimumSizeHint();
    return {0, QLabel::minimumSizeHint().height()};
}

void StyledLabel::paintEvent(QPaintEvent* event) {
    if (!elided_) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter p(this);
    p.setFont(font());
    p.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    const QRect r = contentsRect();
    p.drawText(r, int(alignment()) | Qt::TextSingleLine,
               fontMetrics().elidedText(text(), Qt::ElideRight, r.width()));
}

void StyledLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    // The full text's advance is compared with the contents width, so the tooltip appears only
    // when the text was cut.
    if (elided_)
        setToolTip(fontMetrics().horizontalAdvance(text()) > contentsRect().width()
                       ? Look::plainToolTip(text())
                       : QString());
}

void StyledLabel::applyColor() {
    QPalette p = palette();
    const QColor c = textColor();
    QColor dimmed = c;
    // Disabled text keeps 45% of the enabled alpha: 1.0 becomes 0.45.
    dimmed.setAlphaF(float(c.alphaF() * 0.45));
    for (auto group : {QPalette::Active, QPalette::Inactive})
        p.setColor(group, QPalette::WindowText, c);
    p.setColor(QPalette::Disabled, QPalette::WindowText, dimmed);
    setPalette(p);
}

} // namespace quorvel::ui
