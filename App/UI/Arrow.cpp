#include "App/UI/Arrow.h"

#include <QPainter>
#include <QPainterPath>

namespace quorvel::ui {

Arrow::Arrow(Direction direction, QWidget* parent)
    : QWidget(parent), direction_(direction), color_(palette().color(QPalette::Window)) {
    setFixedSize(22, 10);
    setAttribute(Qt::WA_TranslucentBackground);
}

void Arrow::setColors(const QColor& fill, const QColor& outline) {
    if (fill == color_ && outline == outline_)
        return;
    color_ = fill;
    outline_ = outline;
    update();
}

void Arrow::paintEvent(QPaintEvent*) {
    // Half a pixel in, so that the outline's antialiased edge stays inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, 0);
    QPainterPath edges;
    if (direction_ == Direction::up) {
        edges.moveTo(r.left(), r.bottom());
        edges.lineTo(r.center().x(), r.top());
        edges.lineTo(r.right(), r.bottom());
    } else {
        edges.moveTo(r.left(), r.top() - 0.5);
        edges.lineTo(r.center().x(), r.bottom());
        edges.lineTo(r.right(), r.top() - 0.5);
    }
    QPainterPath fill = edges;
    fill.closeSubpath();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(fill, color_);
    if (outline_.isValid() && outline_.alpha() > 0) {
        painter.setPen(QPen(outline_, 1));
        painter.drawPath(edges);
    }
}

} // namespace quorvel::ui
