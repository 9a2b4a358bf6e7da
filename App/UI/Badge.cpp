#include "App/UI/Badge.h"

#include <QPainter>

namespace quorvel::ui {

namespace {
constexpr int padX = 7;
constexpr int padY = 2;
} // namespace

Badge::Badge(const QString& text, Tint tint, QWidget* parent)
    : QWidget(parent), text_(text), tint_(tint) {
    setFont(Look::font(TextStyle::caption, QFont::Medium));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(text);
    connect(Look::instance(), &Look::appearanceChanged, this, [this] { update(); });
}

QSize Badge::sizeHint() const {
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(text_) + 2 * padX, fm.height() + 2 * padY};
}

void Badge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // What lies behind: the window with a holder row's faint fill.
    const QColor behind = Look::blend(Look::color(Tint::primary), Look::holderRowFill,
                                      Look::surface(Surface::window));
    const QColor ink = Look::badgeText(tint_, behind);
    const QRectF r = QRectF(rect());
    p.setPen(Qt::NoPen);
    p.setBrush(Look::badgeFill(tint_, behind));
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.setPen(ink);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text_);
}

} // namespace quorvel::ui
