/*
 * Paints a frameless button from left to right: an optional symbol pixmap, the text elided to the
 * room left, and an optional trailing text right-aligned in the secondary colour. sizeHint adds up
 * the same parts, so the natural size fits them without eliding. The symbol and trailing-text
 * setters ask for a new layout as well as a repaint. The ink is the tint's colour, dimmed when the
 * button is disabled or pressed, and an accent tint also gets a pointing-hand cursor.
 */
#include "App/UI/BorderlessButton.h"

#include "App/UI/SymbolLabel.h"

#include <QPainter>

namespace quorvel::ui {

namespace {
constexpr int gap = 5;         // between symbol and text
constexpr int trailingGap = 8; // at least this before the trailing text
} // namespace

BorderlessButton::BorderlessButton(const QString& text, TextStyle style, Tint tint, QWidget* parent)
    : QAbstractButton(parent), style_(style), tint_(tint) {
    setText(text);
    setFont(Look::font(style));
    setFocusPolicy(Qt::TabFocus);
    if (tint == Tint::accent)
        setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(Look::instance(), &Look::appearanceChanged, this, [this] { update(); });
}

void BorderlessButton::setSymbol(const QString& name) {
    symbol_ = name;
    updateGeometry();
    update();
}

void BorderlessButton::setTrailingText(const QString& text) {
    trailing_ = text;
    updateGeometry();
    update();
}

void BorderlessButton::setFillsWidth(bool fills) {
    fills_ = fills;
    // Expanding lets the layout give the button the row's full width; the height stays fixed
    // either way.
    setSizePolicy(fills ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    updateGeometry();
}

int BorderlessButton::symbolSize() const {
    return symbol_.isEmpty() ? 0 : SymbolLabel::sizeFor(style_);
}

QSize BorderlessButton::sizeHint() const {
    const QFontMetrics fm(font());
    int w = 0;
    // The gap after the symbol counts only when there is text to follow it.
    if (!symbol_.isEmpty())
        w += symbolSize() + (text().isEmpty() ? 0 : gap);
    w += fm.horizontalAdvance(text());
    if (!trailing_.isEmpty())
        w += trailingGap + fm.horizontalAdvance(trailing_);
    // The height fits the taller of the symbol and the text line, with 2 px to spare.
    const int h = std::max(symbolSize(), fm.height()) + 2;
    // Slack for fractional glyph advances, so the text is never elided at its own size.
    return {w + 4, h};
}

void BorderlessButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Disabled is drawn at 35% of the tint's alpha and pressed at 60%, and disabled takes
    // precedence when both apply; for an opaque tint this gives alpha 0.35 or 0.6.
    const double dim = !isEnabled() ? 0.35 : isDown() ? 0.6 : 1.0;
    auto shade = [dim](QColor c) {
        c.setAlphaF(float(c.alphaF() * dim));
        return c;
    };
    const QColor ink = shade(Look::color(tint_));
    // One pixel is kept clear at each side, so the symbol and the text never touch the edges.
    const QRect r = rect().adjusted(1, 0, -1, 0);
    int x = r.left();
    if (!symbol_.isEmpty()) {
        const int s = symbolSize();
        const QPixmap pm = Look::symbolPixmap(symbol_, ink, s, devicePixelRatioF());
        p.drawPixmap(x, r.top() + (r.height() - s) / 2, pm);
        x += s + gap;
    }
    p.setFont(font());
    p.setPen(ink);
    const QFontMetrics fm(font());
    const int trailingWidth = trailing_.isEmpty() ? 0 : fm.horizontalAdvance(trailing_);
    // The main text ends before the trailing text and its gap. For example, a 200 px button with
    // no symbol and a 40 px trailing text has r spanning x 1 to 198, so the main text gets 198 − 1
    // − 48 = 149 px before eliding.
    const QRect textRect(
        x, r.top(), r.right() - x - (trailingWidth ? trailingWidth + trailingGap : 0), r.height());
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
               fm.elidedText(text(), Qt::ElideRight, textRect.width()));
    if (!trailing_.isEmpty()) {
        p.setPen(shade(Look::color(Tint::secondary)));
        // The trailing text is aligned right across all of r and dimmed the same way as the main
        // ink, but in the secondary colour.
        p.drawText(r, Qt::AlignRight | Qt::AlignVCenter, trailing_);
    }
    if (Look::showsFocus(this))
        Look::drawFocusRing(p, QRectF(rect()), 4);
}

} // namespace quorvel::ui
