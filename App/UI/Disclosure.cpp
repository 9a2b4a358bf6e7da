/*
 * Paints a checkable text button with a chevron in front of the text: pointing right when
 * unchecked, down when checked. sizeHint and paintEvent use the same constants, so the text starts
 * at pad + chevron + gap = 13 px in both.
 */
#include "App/UI/Disclosure.h"

#include "App/UI/Look.h"

#include <QPainter>
#include <QPainterPath>

namespace quorvel::ui {

namespace {
constexpr int chevron = 7, gap = 4, pad = 2;
} // namespace

Disclosure::Disclosure(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setCheckable(true);
    setFont(Look::font(TextStyle::caption));
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(Look::instance(), &Look::appearanceChanged, this, [this] { update(); });
}

QSize Disclosure::sizeHint() const {
    const QFontMetrics fm(font());
    return {pad + chevron + gap + fm.horizontalAdvance(text()) + pad, fm.height() + 2};
}

void Disclosure::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor ink = Look::color(Tint::secondary);
    // While pressed, the ink drops to 60% of its alpha.
    if (isDown())
        ink.setAlphaF(ink.alphaF() * 0.6f);
    const QFontMetrics fm(font());
    // The baseline centres the text's line vertically; the chevron is centred half the x-height
    // above that baseline, so it sits level with the lowercase letters.
    const int baseline = (height() - fm.height()) / 2 + fm.ascent();
    const qreal middle = baseline - fm.xHeight() / 2.0;
    QPainterPath mark;
    const qreal x = pad, h = chevron / 2.0;
    // Checked draws a V 7 px wide and 3.5 px tall, from x 2 to 9. Unchecked draws a > 3.5 px wide
    // and 7 px tall, from x 3.75 to 7.25.
    if (isChecked()) {
        mark.moveTo(x, middle - h / 2);
        mark.lineTo(x + h, middle + h / 2);
        mark.lineTo(x + 2 * h, middle - h / 2);
    } else {
        mark.moveTo(x + h / 2, middle - h);
        mark.lineTo(x + 3 * h / 2, middle);
        mark.lineTo(x + h / 2, middle + h);
    }
    p.setPen(QPen(ink, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(mark);
    p.setFont(font());
    p.drawText(QPointF(pad + chevron + gap, baseline), text());
    if (Look::showsFocus(this))
        Look::drawFocusRing(p, QRectF(rect()), 3);
}

} // namespace quorvel::ui
