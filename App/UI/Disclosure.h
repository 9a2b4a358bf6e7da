#pragma once

#include <QAbstractButton>

namespace quorvel::ui {

// A disclosure line: a small chevron (pointing right when closed, down when open) and its title
// in the caption style, secondary; a click opens or closes it. No frame, and the focus ring when
// reached by keyboard.
class Disclosure : public QAbstractButton {
    Q_OBJECT
public:
    explicit Disclosure(const QString& text, QWidget* parent = nullptr);

    bool isOpen() const { return isChecked(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace quorvel::ui
