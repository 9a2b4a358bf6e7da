#pragma once

#include "App/UI/Look.h"

#include <QLabel>

namespace quorvel::ui {

// A text in one of the look's text styles and tints; it re-colours itself when the appearance
// changes.
class StyledLabel : public QLabel {
    Q_OBJECT
public:
    StyledLabel(const QString& text, TextStyle style, Tint tint = Tint::primary,
                QFont::Weight weight = QFont::Normal, QWidget* parent = nullptr);

    Tint tint() const { return tint_; }
    void setTint(Tint tint);
    // Extra opacity on top of the tint (the tint's own alpha times this).
    void setOpacity(double opacity);
    // The colour the text is drawn in now.
    QColor textColor() const;
    // One line, cut with "…" when the width runs short (the full text as its tooltip then).
    void setElided(bool elided);

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void applyColor();

    Tint tint_;
    double opacity_ = 1.0;
    bool elided_ = false;
};

} // namespace quorvel::ui
