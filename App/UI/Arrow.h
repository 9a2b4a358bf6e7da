#pragma once

#include <QColor>
#include <QPolygonF>
#include <QWidget>

namespace quorvel::ui {

// The small filled triangle between the welcome bubble's card and the tray icon. The widget is a
// strip along one edge of the card; the triangle stands on that edge with its tip away from it.
class Arrow : public QWidget {
    Q_OBJECT
public:
    // Where the tip points: up (the bubble sits under the icon), down (over an icon at the bottom
    // of the screen), left or right (beside an icon in a panel at that side of the screen).
    enum class Direction { up, down, left, right };

    static constexpr int length = 22; // of the base, along the card's edge
    static constexpr int depth = 10;  // from the card's edge to the tip

    explicit Arrow(Direction direction = Direction::up, QWidget* parent = nullptr);

    Direction direction() const { return direction_; }
    // Where the base's middle and the tip lie along the strip, from its top or left end. The
    // tip leans off the middle where the icon lies beyond the part of the edge the base may take.
    void setPlace(double base, double tip);
    double base() const { return base_; }
    double tip() const { return tip_; }
    // The fill, and the outline drawn along the two slanted edges (the base joins the card).
    void setColors(const QColor& fill, const QColor& outline);
    // Base corner, tip, base corner, in this widget's coordinates.
    QPolygonF triangle() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPolygonF triangleIn(const QRectF& r) const;

    Direction direction_;
    double base_ = length / 2.0;
    double tip_ = length / 2.0;
    QColor color_;
    QColor outline_;
};

} // namespace quorvel::ui
