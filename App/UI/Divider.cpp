/*
 * Paints a one-pixel-high strip across the full width in the primary tint at 12% opacity, and
 * repaints whenever the appearance changes.
 */
#include "App/UI/Divider.h"

#include "App/UI/Look.h"

#include <QPainter>

namespace quorvel::ui {

Divider::Divider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(Look::instance(), &Look::appearanceChanged, this, [this] { update(); });
}

void Divider::paintEvent(QPaintEvent*) {
    QColor c = Look::color(Tint::primary);
    c.setAlphaF(0.12f);
    QPainter(this).fillRect(rect(), c);
}

} // namespace quorvel::ui
