#pragma once

#include "App/UI/Look.h"

#include <QWidget>

namespace quorvel::ui {

// The small coloured label of a holder row: the text in the tint on a capsule of the tint.
class Badge : public QWidget {
    Q_OBJECT
public:
    Badge(const QString& text, Tint tint, QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    Tint tint() const { return tint_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // Works out the capsule's colours for the appearance now in use.
    void restyle();

    QString text_;
    Tint tint_;
    QColor fill_;
    QColor ink_;
};

} // namespace quorvel::ui
