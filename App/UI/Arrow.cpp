/*
 * Draws the welcome bubble's pointing triangle. setPlace and setColors store where the base and
 * tip lie along the strip and how to paint them, and they repaint only when a value changes.
 * triangleIn turns those values into three corners for the current direction. triangle gives the
 * corners over the whole widget, while paintEvent uses a rectangle pulled in half a pixel on the
 * tip side, fills the closed triangle and strokes only its two slanted edges.
 */
#include "App/UI/Arrow.h"

#include <QPainter>
#include <QPainterPath>

namespace quorvel::ui {

Arrow::Arrow(Direction direction, QWidget* parent)
    : QWidget(parent), direction_(direction), color_(palette().color(QPalette::Window)) {
    setAttribute(Qt::WA_TranslucentBackground);
    // Passes clicks on to the bubble under it, as the card's margin does.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Arrow::setPlace(double base, double tip) {
    if (base == base_ && tip == tip_)
        return;
    base_ = base;
    tip_ = tip;
    update();
}

void Arrow::setColors(const QColor& fill, const QColor& outline) {
    if (fill == color_ && outline == outline_)
        return;
    color_ = fill;
    outline_ = outline;
    update();
}

QPolygonF Arrow::triangleIn(const QRectF& r) const {
    // The base spans length (22) centred on base_, so with the default base_ of 11 it runs from 0
    // to 22. The tip may lie away from that centre, at tip_. For up, the base corners lie on the
    // bottom edge and the tip on the top edge.
    const double half = length / 2.0;
    switch (direction_) {
    case Direction::up:
        return QPolygonF({QPointF(base_ - half, r.bottom()), QPointF(tip_, r.top()),
                          QPointF(base_ + half, r.bottom())});
    case Direction::down:
        return QPolygonF({QPointF(base_ - half, r.top()), QPointF(tip_, r.bottom()),
                          QPointF(base_ + half, r.top())});
    case Direction::left:
        return QPolygonF({QPointF(r.right(), base_ - half), QPointF(r.left(), tip_),
                          QPointF(r.right(), base_ + half)});
    case Direction::right:
        return QPolygonF({QPointF(r.left(), base_ - half), QPointF(r.right(), tip_),
                          QPointF(r.left(), base_ + half)});
    }
    return {};
}

QPolygonF Arrow::triangle() const {
    return triangleIn(QRectF(rect()));
}

void Arrow::paintEvent(QPaintEvent*) {
    // Half a pixel in at the tip, so that the outline's antialiased edge stays inside the
    // widget; the base reaches the card.
    const double in = 0.5;
    const QRectF r = QRectF(rect()).adjusted(
        direction_ == Direction::left ? in : 0, direction_ == Direction::up ? in : 0,
        direction_ == Direction::right ? -in : 0, direction_ == Direction::down ? -in : 0);
    const QPolygonF corners = triangleIn(r);
    // The edge path stays open, so the base, which meets the card, is never stroked; the fill path
    // uses the same three points, closed.
    QPainterPath edges;
    edges.moveTo(corners[0]);
    edges.lineTo(corners[1]);
    edges.lineTo(corners[2]);
    QPainterPath fill = edges;
    fill.closeSubpath();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(fill, color_);
    // An invalid or fully transparent outline draws nothing.
    if (outline_.isValid() && outline_.alpha() > 0) {
        painter.setPen(QPen(outline_, 1));
        painter.drawPath(edges);
    }
}

} // namespace quorvel::ui
