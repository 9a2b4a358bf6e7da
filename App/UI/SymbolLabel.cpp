/*
 * Shows a named symbol as a pixmap that Look renders in the tint's colour at a point size and at
 * the widget's device pixel ratio, rendered again on setSymbol and on each appearance change. The
 * text-style constructor only turns the style into a size and delegates.
 */
#include "App/UI/SymbolLabel.h"

#include <cmath>

namespace quorvel::ui {

SymbolLabel::SymbolLabel(const QString& name, TextStyle style, Tint tint, int frameWidth,
                         QWidget* parent)
    : SymbolLabel(name, sizeFor(style), tint, frameWidth, parent) {}

SymbolLabel::SymbolLabel(const QString& name, int sizePt, Tint tint, int frameWidth,
                         QWidget* parent)
    : QLabel(parent), name_(name), sizePt_(sizePt), tint_(tint) {
    setAlignment(Qt::AlignCenter);
    if (frameWidth > 0)
        setFixedWidth(frameWidth);
    // The minimum height keeps a frame at least as tall as the symbol size.
    setMinimumHeight(sizePt_);
    render();
    connect(Look::instance(), &Look::appearanceChanged, this, [this] { render(); });
}

void SymbolLabel::setSymbol(const QString& name, Tint tint) {
    name_ = name;
    tint_ = tint;
    render();
}

int SymbolLabel::sizeFor(TextStyle style) {
    // For example, a pixel size of 13 gives 16.25, rounded to 16.
    return int(std::lround(Look::pixelSize(style) * 1.25));
}

void SymbolLabel::render() {
    const qreal dpr = devicePixelRatioF();
    // A ratio of zero or less falls back to 1.0.
    setPixmap(Look::symbolPixmap(name_, Look::color(tint_), sizePt_, dpr > 0 ? dpr : 1.0));
}

} // namespace quorvel::ui
