#pragma once

#include "App/UI/Look.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

class QCheckBox;
class QLabel;
class QVBoxLayout;

namespace quorvel::ui {

// One section of a grouped settings form: an optional header, rows on a rounded card with a
// thin line between rows, and an optional footer under the card.
class FormSection : public QWidget {
    Q_OBJECT
public:
    explicit FormSection(const QString& header = {}, const QString& footer = {},
                         QWidget* parent = nullptr);

    void addRow(QWidget* row);
    // A label on the left and its value on the right.
    void addRow(const QString& label, QWidget* value);
    // Removes every row.
    void clearRows();
    int rowCount() const { return rows_; }

    // A text in a style and colour, wrapping over as many lines as it needs when `wrap`.
    static QLabel* text(const QString& text, TextStyle style, Tint tint = Tint::primary,
                        bool wrap = true, QWidget* parent = nullptr);
    static void setColor(QWidget* widget, const QColor& color);
    // A row with a title (and an optional subtitle under it) on the left and a switch on the
    // right; `subtitleLabel` receives the subtitle so it can change.
    static QWidget* toggleRow(const QString& title, QCheckBox** toggle,
                              QLabel** subtitleLabel = nullptr, const QString& subtitle = {},
                              QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* card_;
    QVBoxLayout* rowsLayout_;
    QList<QPointer<QWidget>> rowWidgets_;
    int rows_ = 0;
};

} // namespace quorvel::ui
