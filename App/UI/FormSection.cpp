/*
 * Builds a settings form section as a column: an optional header label, a card widget holding the
 * rows in its own vertical layout, and an optional footer. The card stays hidden until the first
 * row is added and is hidden again when the rows are cleared. The section itself paints the card's
 * rounded background, border and row separators, using the rows tracked in rowWidgets_. The static
 * text and toggleRow helpers build labels and switch rows whose colours follow the light or dark
 * appearance.
 */
#include "App/UI/FormSection.h"

#include "App/UI/StyledLabel.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace quorvel::ui {

FormSection::FormSection(const QString& header, const QString& footer, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    if (!header.isEmpty()) {
        auto* title = text(header, TextStyle::subheadline, Tint::secondary, false, this);
        title->setFont(Look::font(TextStyle::subheadline, QFont::DemiBold));
        title->setObjectName("sectionHeader");
        title->setContentsMargins(4, 0, 0, 0);
        column->addWidget(title);
    }
    card_ = new QWidget(this);
    card_->setObjectName("sectionCard");
    rowsLayout_ = new QVBoxLayout(card_);
    rowsLayout_->setContentsMargins(12, 4, 12, 4);
    rowsLayout_->setSpacing(0);
    column->addWidget(card_);
    // Hidden until addRow, so an empty section shows only its header and footer; paintEvent draws
    // nothing for a hidden card.
    card_->hide();
    if (!footer.isEmpty()) {
        auto* note = text(footer, TextStyle::caption, Tint::secondary, true, this);
        note->setObjectName("sectionFooter");
        note->setContentsMargins(4, 0, 4, 0);
        column->addWidget(note);
    }
}

void FormSection::addRow(QWidget* row) {
    // Reparenting into the card puts the row inside the card's layout and paint area; a row that
    // had another parent is taken from it.
    row->setParent(card_);
    row->setContentsMargins(0, 6, 0, 6);
    rowsLayout_->addWidget(row);
    // Tracked as QPointer so paintEvent skips a row that was deleted elsewhere; rows_, by
    // contrast, counts addRow calls since the last clearRows and does not drop when a row is
    // deleted outside.
    rowWidgets_.append(row);
    ++rows_;
    // Shown now unless the caller hid it: a row left for the next turn of the event loop
    // counts for no height when the window is sized (or rendered) before that turn.
    if (!row->testAttribute(Qt::WA_WState_ExplicitShowHide))
        row->show();
    card_->show();
}

void FormSection::addRow(const QString& label, QWidget* value) {
    // The row has no parent until addRow reparents it into the card.
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    // A long name is cut with "…" (whole in its tool tip), so the value beside it stays in view.
    auto* name =
        new StyledLabel(Look::shownName(label), TextStyle::body, Tint::primary, QFont::Normal, row);
    name->setObjectName("rowLabel");
    name->setElided(true);
    // Stretch 1 gives the name all the width the value does not need.
    line->addWidget(name, 1);
    value->setParent(row);
    line->addWidget(value, 0, Qt::AlignRight | Qt::AlignVCenter);
    addRow(row);
}

void FormSection::clearRows() {
    // takeAt(0) empties the layout front to back and returns null once it is empty, which ends the
    // loop.
    while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Hidden at once because deleteLater deletes only on a later turn of the event loop;
            // without this, the old rows would still show and take height until then.
            widget->hide();
            widget->deleteLater();
        }
        // A taken item belongs to the caller, so it is deleted here; its widget is deleted
        // separately through deleteLater.
        delete item;
    }
    rowWidgets_.clear();
    rows_ = 0;
    // No rows: no empty card, only the header and footer.
    card_->hide();
}

QLabel* FormSection::text(const QString& text, TextStyle style, Tint tint, bool wrap,
                          QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Plain text, so a string holding markup characters is shown literally.
    label->setTextFormat(Qt::PlainText);
    label->setFont(Look::font(style));
    label->setWordWrap(wrap);
    setColor(label, Look::color(tint));
    // Follows a switch between light and dark while the window is open.
    QObject::connect(Look::instance(), &Look::appearanceChanged, label,
                     [label, tint] { setColor(label, Look::color(tint)); });
    return label;
}

void FormSection::setColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    // Sets both roles: labels draw with WindowText, while widgets that draw with the Text role get
    // the same colour.
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

QWidget* FormSection::toggleRow(const QString& title, QCheckBox** toggle, QLabel** subtitleLabel,
                                const QString& subtitle, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    auto* labels = new QVBoxLayout;
    labels->setSpacing(2);
    auto* name = text(Look::shownName(title), TextStyle::body, Tint::primary, true, row);
    // A word too long for the row never pushes the switch out of view.
    QSizePolicy policy = name->sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Ignored);
    name->setSizePolicy(policy);
    name->setMinimumWidth(1);
    labels->addWidget(name);
    if (subtitleLabel) {
        *subtitleLabel = text(subtitle, TextStyle::caption, Tint::secondary, true, row);
        labels->addWidget(*subtitleLabel);
    }
    line->addLayout(labels, 1);
    *toggle = new QCheckBox(row);
    (*toggle)->setAccessibleName(title);
    line->addWidget(*toggle, 0, Qt::AlignRight | Qt::AlignVCenter);
    return row;
}

void FormSection::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // An empty section paints nothing.
    if (card_->isHidden())
        return;
    QPainterPath path;
    // Inset by half a pixel so the 1-pixel border lands on whole pixels rather than blurring
    // across two; the corner radius is 8.
    path.addRoundedRect(QRectF(card_->geometry()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    painter.fillPath(path, Look::surface(Surface::card));
    QColor edge = Look::color(Tint::primary);
    // The border is the primary text colour at 10% opacity, so it follows light and dark.
    edge.setAlphaF(0.1);
    painter.setPen(QPen(edge, 1));
    painter.drawPath(path);
    // A hairline between rows that are showing.
    bool first = true;
    const QRect card = card_->geometry();
    for (const QPointer<QWidget>& row : rowWidgets_) {
        if (!row || row->isHidden())
            continue;
        if (!first) {
            // Row geometry is relative to the card, so the card's y is added. The line sits at the
            // top edge of every visible row but the first, inset 12 pixels like the row layout's
            // margins. For example, a card at y 40 and a second row at y 30 give a line at y 70.5.
            const int y = card.y() + row->geometry().y();
            painter.drawLine(QPointF(card.x() + 12, y + 0.5),
                             QPointF(card.x() + card.width() - 12, y + 0.5));
        }
        first = false;
    }
}

} // namespace quorvel::ui
