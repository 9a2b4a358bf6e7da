#pragma once

#include <QWidget>

namespace quorvel::ui {

// A one-point horizontal rule in the separator colour of the appearance.
class Divider : public QWidget {
    Q_OBJECT
public:
    explicit Divider(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {1, 1}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace quorvel::ui
