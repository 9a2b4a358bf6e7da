#pragma once

#include "App/UI/Look.h"

#include <QAbstractButton>

namespace quorvel::ui {

// A button drawn without a frame: an optional symbol, its text in a text style and tint, and an
// optional trailing text in secondary at the far edge. With `setFillsWidth` it stretches across
// its row and is clickable over its whole rectangle. Link-style buttons use the accent tint.
class BorderlessButton : public QAbstractButton {
    Q_OBJECT
public:
    BorderlessButton(const QString& text, TextStyle style, Tint tint = Tint::primary,
                     QWidget* parent = nullptr);

    void setSymbol(const QString& name);
    const QString& symbolName() const { return symbol_; }
    void setTrailingText(const QString& text);
    const QString& trailingText() const { return trailing_; }
    void setFillsWidth(bool fills);
    Tint tint() const { return tint_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int symbolSize() const;

    QString symbol_;
    QString trailing_;
    TextStyle style_;
    Tint tint_;
    bool fills_ = false;
};

} // namespace quorvel::ui
