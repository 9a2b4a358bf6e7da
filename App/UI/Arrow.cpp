#include "App/UI/Arrow.h"

#include <QPainter>
#include <QPainterPath>

namespace quorvel::ui {

Arrow::Arrow(Direction direction, QWidget* parent)
    : QWidget(parent), direction_(direction), color_(palette().color(QPalette::Window)) {
    setFixedSize(22, 10);
    setAttribute(Qt::WA_TranslucentBackground);
}

void Arrow::setColor(const QColor& color) {
    color_ = color;
    update();
}

void Arrow::paintEvent(QPaintEvent*) {
    const QRectF r = rect();
    QPainterPath path;
    if (direction_ == Direction::up) {
        path.moveTo(r.bottomLeft());
        path.lineTo(r.center().x(), r.top());
        path.lineTo(r.bottomRight());
    } else {
        path.moveTo(r.topLeft());
        path.lineTo(r.center().x(), r.bottom());
        path.lineTo(r.topRight());
    }
    path.closeSubpath();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(path, color_);
}

} // namespace quorvel::ui
