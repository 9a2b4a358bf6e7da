#pragma once

#include <QToolButton>

namespace quorvel::ui {

// A borderless button that opens its menu: its title and a small chevron centred on the title's
// letters, a faint fill under the pointer, the focus ring when reached by keyboard.
class MenuButton : public QToolButton {
    Q_OBJECT
public:
    explicit MenuButton(const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace quorvel::ui
