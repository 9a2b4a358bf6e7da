#pragma once

#include "App/UI/Look.h"

#include <QWidget>

namespace quorvel::ui {

class StyledLabel;
class SymbolLabel;

// One line of a checklist: a green tick when `ok`, else a red mark, then the text.
class Check : public QWidget {
    Q_OBJECT
public:
    Check(bool ok, const QString& text, TextStyle style = TextStyle::body,
          QWidget* parent = nullptr);

    bool ok() const { return ok_; }
    QString text() const;
    void set(bool ok, const QString& text);

private:
    bool ok_;
    SymbolLabel* icon_;
    StyledLabel* label_;
};

} // namespace quorvel::ui
