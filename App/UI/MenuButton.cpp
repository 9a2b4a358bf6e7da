/*
 * Draws a borderless tool button whose click opens its menu straight away. sizeHint and paintEvent
 * use the same padding, gap and chevron width, so the drawing fills exactly the space the hint
 * asks for. The tinted fill appears only while the button is enabled and hovered or pressed. A
 * disabled button draws its title and chevron at reduced opacity.
 */
#include "App/UI/MenuButton.h"

#include "App/UI/Look.h"

#include <QPainter>
#include <QPainterPath>

namespace quorvel::ui {

namespace {
// sizeHint and paintEvent both read these, so a change here moves the drawing and the size
// together.
constexpr int padX = 8, padY = 4;
constexpr int chevronGap = 5, chevronWidth = 8;
} // namespace

MenuButton::MenuButton(const QString& text, QWidget* parent) : QToolButton(parent) {
    setText(text);
    setAutoRaise(true);
    // InstantPopup opens the menu on any click, with no separate arrow section.
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize MenuButton::sizeHint() const {
    const QFontMetrics fm(font());
    // For a title 40 px wide in a font 16 px high: width 8 + 40 + 5 + 8 + 8 = 69, height 16 + 2 ×
    // 4 = 24.
    return {padX + fm.horizontalAdvance(text()) + chevronGap + chevronWidth + padX,
            fm.height() + 2 * padY};
}

void MenuButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Shrunk by a pixel on each side so the rounded fill's antialiased edge stays inside the
    // widget.
    const QRectF area = QRectF(rect()).adjusted(1, 1, -1, -1);
    if (isEnabled() && (isDown() || underMouse())) {
        QColor fill = Look::color(Tint::primary);
        // Pressing shows a stronger tint than hovering.
        fill.setAlphaF(isDown() ? 0.12f : 0.07f);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(area, 5, 5);
    }
    QColor ink = Look::color(Tint::primary);
    if (!isEnabled())
        ink.setAlphaF(0.35f);
    const QFontMetrics fm(font());
    p.setFont(font());
    p.setPen(ink);
    const int textWidth = fm.horizontalAdvance(text());
    const QRect textRect(padX, 0, textWidth, height());
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, text());
    // The chevron sits on the middle of the lower-case letters, as a menu's arrow does.
    const int baseline = (height() - fm.height()) / 2 + fm.ascent();
    const qreal middle = baseline - fm.xHeight() / 2.0;
    const qreal left = padX + textWidth + chevronGap;
    QPainterPath chevron;
    // A V shape 8 px wide running from 2 px above the middle to 2 px below it.
    chevron.moveTo(left, middle - chevronWidth / 4.0);
    chevron.lineTo(left + chevronWidth / 2.0, middle + chevronWidth / 4.0);
    chevron.lineTo(left + chevronWidth, middle - chevronWidth / 4.0);
    p.setPen(QPen(ink, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(chevron);
    if (Look::showsFocus(this))
        Look::drawFocusRing(p, QRectF(rect()), 5);
}

} // namespace quorvel::ui
