#pragma once

#include <QTimer>
#include <QWidget>

namespace quorvel::ui {

// A small indeterminate progress indicator: spokes that turn while it is visible.
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(int diameter = 16, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {diameter_, diameter_}; }
    bool isSpinning() const { return timer_.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    static constexpr int spokes = 8;
    int diameter_;
    int step_ = 0;
    QTimer timer_;
};

} // namespace quorvel::ui
