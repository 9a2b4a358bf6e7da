/*
 * Paints a capsule label. Its fill and text colours are worked out from its tint against the
 * colour assumed behind it, and they are recomputed whenever the app's appearance or the widget's
 * palette changes. The size is fixed to the text plus padding, and the corner radius is half the
 * height, so both ends are fully round.
 */
#include "App/UI/Badge.h"

#include <QEvent>
#include <QPainter>

namespace quorvel::ui {

namespace {
// Padding around the text; sizeHint adds each value twice, so text 30 px wide and 14 px high gives
// a 44 by 18 badge.
constexpr int padX = 7;
constexpr int padY = 2;
} // namespace

Badge::Badge(const QString& text, Tint tint, QWidget* parent)
    : QWidget(parent), text_(text), tint_(tint) {
    setFont(Look::font(TextStyle::caption, QFont::Medium));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(text);
    restyle();
    connect(Look::instance(), &Look::appearanceChanged, this, [this] { restyle(); });
}

void Badge::restyle() {
    // What lies behind: the window with a holder row's faint fill.
    const QColor behind = Look::blend(Look::color(Tint::primary), Look::holderRowFill,
                                      Look::surface(Surface::window));
    // Both colours are chosen against that blended backdrop rather than the plain window, so they
    // suit the row the badge sits on.
    fill_ = Look::badgeFill(tint_, behind);
    ink_ = Look::badgeText(tint_, behind);
    update();
}

void Badge::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange)
        restyle();
    QWidget::changeEvent(event);
}

QSize Badge::sizeHint() const {
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(text_) + 2 * padX, fm.height() + 2 * padY};
}

void Badge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    p.setPen(Qt::NoPen);
    p.setBrush(fill_);
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.setPen(ink_);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text_);
}

} // namespace quorvel::ui
