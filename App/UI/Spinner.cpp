/*
 * Draws eight spokes around the centre, the current one opaque and the others fading behind it,
 * and moves on one spoke every 80 ms through a timer that runs only while the widget is shown.
 */
#include "App/UI/Spinner.h"

#include "App/UI/Look.h"

#include <QPainter>
#include <cmath>

namespace quorvel::ui {

Spinner::Spinner(int diameter, QWidget* parent) : QWidget(parent), diameter_(diameter) {
    setFixedSize(diameter, diameter);
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // The step wraps modulo the spoke count, so it stays within 0 to 7.
        step_ = (step_ + 1) % spokes;
        update();
    });
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(width() / 2.0, height() / 2.0);
    const qreal r = diameter_ / 2.0;
    QColor c = Look::color(Tint::primary);
    // The stroke is a ninth of the diameter but at least 1.5: 16 gives about 1.78, 9 gives 1.5.
    QPen pen(c, std::max(1.5, diameter_ / 9.0), Qt::SolidLine, Qt::RoundCap);
    for (int i = 0; i < spokes; ++i) {
        // The spoke at the current step is darkest; the ones behind it fade.
        const int age = (step_ - i + spokes) % spokes;
        c.setAlphaF(float(1.0 - age * 0.85 / spokes));
        pen.setColor(c);
        p.setPen(pen);
        p.save();
        p.rotate(i * 360.0 / spokes);
        // Each spoke runs from 45% to 90% of the radius, leaving the centre empty.
        p.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r * 0.9));
        p.restore();
    }
}

void Spinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_.start();
}

void Spinner::hideEvent(QHideEvent* event) {
    timer_.stop();
    QWidget::hideEvent(event);
}

} // namespace quorvel::ui
