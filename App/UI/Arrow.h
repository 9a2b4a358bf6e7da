#pragma once

#include <QColor>
#include <QWidget>

namespace quorvel::ui {

// The small filled triangle between the welcome bubble's card and the tray icon.
class Arrow : public QWidget {
    Q_OBJECT
public:
    // Up: the tip at the middle of the top edge (the bubble sits under the icon). Down: the tip
    // at the middle of the bottom edge (the bubble sits over an icon at the bottom of the screen).
    enum class Direction { up, down };

    explicit Arrow(Direction direction = Direction::up, QWidget* parent = nullptr);

    Direction direction() const { return direction_; }
    // The fill, and the outline drawn along the two slanted edges (the base joins the card).
    void setColors(const QColor& fill, const QColor& outline);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Direction direction_;
    QColor color_;
    QColor outline_;
};

} // namespace quorvel::ui
