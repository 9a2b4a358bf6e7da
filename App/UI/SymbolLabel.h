#pragma once

#include "App/UI/Look.h"

#include <QLabel>

namespace quorvel::ui {

// A system symbol at a text style's size in a tint, centred in a frame of fixed width (0: as
// wide as the symbol); re-tinted when the appearance changes.
class SymbolLabel : public QLabel {
    Q_OBJECT
public:
    SymbolLabel(const QString& name, TextStyle style, Tint tint, int frameWidth = 0,
                QWidget* parent = nullptr);
    // An explicit symbol size in points.
    SymbolLabel(const QString& name, int sizePt, Tint tint, int frameWidth = 0,
                QWidget* parent = nullptr);

    const QString& symbolName() const { return name_; }
    Tint tint() const { return tint_; }
    void setSymbol(const QString& name, Tint tint);

    // The symbol size that matches a text style: a little taller than the text's pixel size,
    // as symbols sit beside capitals and descenders alike.
    static int sizeFor(TextStyle style);

private:
    void render();

    QString name_;
    int sizePt_;
    Tint tint_;
};

} // namespace quorvel::ui
