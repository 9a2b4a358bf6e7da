#include "App/UI/LookStyle.h"

#include "App/UI/Look.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadioButton>
#include <QStyleFactory>
#include <QStyleOption>
#include <QToolButton>
#include <QVariant>
#include <QWidget>
#include <algorithm>

namespace quorvel::ui {

namespace {

constexpr qreal buttonRadius = 6;
constexpr int ringRoom = 2; // the ring sits in this margin around a button's frame
// Around a check box the ring keeps a gap of the background from the box, so that it shows
// beside a ticked box filled with the accent as well: the box sits this far inside its widget.
constexpr int checkRingRoom = 4;

bool keyboardFocus(const QStyleOption* option) {
    return (option->state & QStyle::State_HasFocus) &&
           (option->state & QStyle::State_KeyboardFocusChange);
}

enum class ButtonKind { normal, primary, destructive };

ButtonKind kindOf(const QStyleOption* option, const QWidget* widget) {
    if (widget && widget->property(LookStyle::destructiveProperty).toBool())
        return ButtonKind::destructive;
    if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option))
        if (button->features & QStyleOptionButton::DefaultButton)
            return ButtonKind::primary;
    return ButtonKind::normal;
}

// A button that Return presses when it has the focus; a check box or radio button leaves Return
// to the window's default button, as everywhere.
bool pressedByReturn(const QObject* object) {
    return qobject_cast<const QAbstractButton*>(object) &&
           !qobject_cast<const QCheckBox*>(object) && !qobject_cast<const QRadioButton*>(object);
}

bool isReturn(const QEvent* event) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
        return false;
    const auto* key = static_cast<const QKeyEvent*>(event);
    return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
           (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

QColor dimmed(QColor c, double factor) {
    c.setAlphaF(float(c.alphaF() * factor));
    return c;
}

QColor filled(ButtonKind kind) {
    const Appearance appearance = Look::appearance();
    return kind == ButtonKind::primary ? Look::accentFill(appearance)
                                       : Look::destructiveFill(appearance);
}

// A disabled default or destructive button still says what the window waits for ("Waiting for
// …"): a pale fill of its colour, and a title in that colour dark (or light) enough to read on it.
constexpr double disabledFillOpacity = 0.16;

QColor disabledFill(ButtonKind kind, const QPalette& palette) {
    return Look::blend(filled(kind), disabledFillOpacity, palette.color(QPalette::Window));
}

QColor disabledTitle(ButtonKind kind, const QPalette& palette) {
    const QColor ink = Look::color(kind == ButtonKind::primary ? Tint::accent : Tint::red);
    return Look::reaching(ink, disabledFill(kind, palette), 4.5);
}

// The edge of a control: the primary text colour at this opacity reaches 3:1 against the window,
// the panes and the cards in both appearances.
constexpr double edgeOpacity = 0.55;

QColor edgeColor(bool enabled) {
    QColor edge = Look::color(Tint::primary);
    edge.setAlphaF(float(enabled ? edgeOpacity : edgeOpacity * 0.45));
    return edge;
}

void drawCheckBox(const QStyleOption* option, QPainter* painter) {
    const bool enabled = option->state & QStyle::State_Enabled;
    const bool on = option->state & QStyle::State_On;
    const bool partly = option->state & QStyle::State_NoChange;
    const QRectF box = QRectF(option->rect).adjusted(1.5, 1.5, -1.5, -1.5);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (on || partly) {
        QColor fill = Look::accentFill(Look::appearance());
        if (option->state & QStyle::State_Sunken)
            fill = fill.darker(115);
        painter->setPen(Qt::NoPen);
        painter->setBrush(enabled ? fill : dimmed(fill, 0.4));
        painter->drawRoundedRect(box.adjusted(-0.5, -0.5, 0.5, 0.5), 3, 3);
        QPen mark(enabled ? QColor(Qt::white) : QColor(255, 255, 255, 170), 1.8);
        mark.setCapStyle(Qt::RoundCap);
        mark.setJoinStyle(Qt::RoundJoin);
        painter->setPen(mark);
        const QRectF m = box.adjusted(box.width() * 0.22, box.height() * 0.22, -box.width() * 0.22,
                                      -box.height() * 0.22);
        if (partly) {
            painter->drawLine(QPointF(m.left(), m.center().y()),
                              QPointF(m.right(), m.center().y()));
        } else {
            const QPointF points[] = {{m.left(), m.center().y()},
                                      {m.left() + m.width() * 0.38, m.bottom()},
                                      {m.right(), m.top()}};
            painter->drawPolyline(points, 3);
        }
    } else {
        painter->setPen(QPen(edgeColor(enabled), 1.2));
        painter->setBrush(option->palette.color(QPalette::Base));
        painter->drawRoundedRect(box, 3, 3);
    }
    painter->restore();
}

} // namespace

LookStyle::LookStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {
    setObjectName(QStringLiteral("quorvel"));
}

void LookStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                              QPainter* painter, const QWidget* widget) const {
    switch (element) {
    case PE_FrameFocusRect:
        // Only when the focus came from the keyboard, as on every desktop.
        if (option->state & State_KeyboardFocusChange)
            Look::drawFocusRing(*painter, QRectF(option->rect), 4);
        return;
    case PE_FrameTabWidget: {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QColor edge = Look::color(Tint::primary);
        edge.setAlphaF(0.12f);
        painter->setPen(QPen(edge, 1));
        painter->setBrush(Look::surface(Surface::pane));
        painter->drawRoundedRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        painter->restore();
        return;
    }
    case PE_PanelButtonCommand: {
        const ButtonKind kind = kindOf(option, widget);
        const bool enabled = option->state & State_Enabled;
        const bool down = option->state & (State_Sunken | State_On);
        const QRectF frame =
            QRectF(option->rect)
                .adjusted(ringRoom + 0.5, ringRoom + 0.5, -ringRoom - 0.5, -ringRoom - 0.5);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (kind == ButtonKind::normal) {
            QColor fill = Look::color(Tint::primary);
            fill.setAlphaF(down ? 0.12f : 0.0f);
            painter->setPen(QPen(edgeColor(enabled), 1));
            painter->setBrush(fill);
        } else {
            QColor fill = enabled ? filled(kind) : disabledFill(kind, option->palette);
            if (down && enabled)
                fill = fill.darker(120);
            painter->setPen(Qt::NoPen);
            painter->setBrush(fill);
        }
        painter->drawRoundedRect(frame, buttonRadius, buttonRadius);
        painter->restore();
        if (keyboardFocus(option))
            Look::drawFocusRing(*painter, QRectF(option->rect), buttonRadius + ringRoom);
        return;
    }
    case PE_FrameDefaultButton:
        return; // the default button is told apart by its fill
    case PE_IndicatorCheckBox:
        drawCheckBox(option, painter);
        return;
    default:
        break;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void LookStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                            const QWidget* widget) const {
    switch (element) {
    case CE_PushButtonBevel:
        drawPrimitive(PE_PanelButtonCommand, option, painter, widget);
        return;
    case CE_TabBarTabShape:
        if (const auto* tab = qstyleoption_cast<const QStyleOptionTab*>(option)) {
            // Fusion's faint outline would fall short of a control's 3:1: the same shape with
            // the look's edge colour.
            const bool selected = tab->state & State_Selected;
            QRectF r = QRectF(tab->rect).adjusted(0.5, selected ? 0.5 : 2.5, -0.5, 0.5);
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            QPainterPath shape;
            shape.moveTo(r.bottomLeft());
            shape.lineTo(r.left(), r.top() + 4);
            shape.quadTo(r.topLeft(), QPointF(r.left() + 4, r.top()));
            shape.lineTo(r.right() - 4, r.top());
            shape.quadTo(r.topRight(), QPointF(r.right(), r.top() + 4));
            shape.lineTo(r.bottomRight());
            painter->setBrush(selected ? Look::surface(Surface::pane)
                                       : tab->palette.color(QPalette::Window));
            painter->setPen(QPen(edgeColor(tab->state & State_Enabled), 1));
            painter->drawPath(shape);
            painter->restore();
            if (keyboardFocus(option))
                Look::drawFocusRing(*painter, QRectF(tab->rect).adjusted(1, 1, -1, -1), 5);
            return;
        }
        break;
    case CE_CheckBox:
        // Fusion would place the parts by its own rectangles: the box, its caption and the ring
        // where this style puts them.
        if (const auto* box = qstyleoption_cast<const QStyleOptionButton*>(option)) {
            QStyleOptionButton part = *box;
            part.rect = subElementRect(SE_CheckBoxIndicator, box, widget);
            drawPrimitive(PE_IndicatorCheckBox, &part, painter, widget);
            part.rect = subElementRect(SE_CheckBoxContents, box, widget);
            QProxyStyle::drawControl(CE_CheckBoxLabel, &part, painter, widget);
            if (box->state & State_HasFocus) {
                QStyleOptionFocusRect ring;
                ring.QStyleOption::operator=(*box);
                ring.rect = subElementRect(SE_CheckBoxFocusRect, box, widget);
                drawPrimitive(PE_FrameFocusRect, &ring, painter, widget);
            }
            return;
        }
        break;
    case CE_PushButtonLabel:
        if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
            QStyleOptionButton label = *button;
            const ButtonKind kind = kindOf(option, widget);
            if (kind != ButtonKind::normal)
                label.palette.setColor(QPalette::ButtonText,
                                       (option->state & State_Enabled)
                                           ? QColor(Qt::white)
                                           : disabledTitle(kind, option->palette));
            QProxyStyle::drawControl(element, &label, painter, widget);
            return;
        }
        break;
    default:
        break;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

QSize LookStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                  const QWidget* widget) const {
    QSize s = QProxyStyle::sizeFromContents(type, option, size, widget);
    if (type == CT_PushButton)
        s += QSize(2 * ringRoom + 8, 2 * ringRoom - 2); // clear room around the title and ring
    if (type == CT_CheckBox) {
        const int box = proxy()->pixelMetric(PM_IndicatorHeight, option, widget);
        s.rwidth() += 2 * checkRingRoom;
        s.setHeight(std::max(s.height(), box + 2 * checkRingRoom));
    }
    return s;
}

QRect LookStyle::subElementRect(SubElement element, const QStyleOption* option,
                                const QWidget* widget) const {
    switch (element) {
    case SE_CheckBoxIndicator:
    case SE_CheckBoxContents:
        // The box and its caption move in by the ring's room.
        return QProxyStyle::subElementRect(element, option, widget)
            .translated(checkRingRoom, 0)
            .intersected(option->rect);
    case SE_CheckBoxFocusRect: {
        // Around the box, clear of it, and around the caption too.
        const QRect indicator = subElementRect(SE_CheckBoxIndicator, option, widget);
        QRect around =
            indicator.adjusted(-checkRingRoom, -checkRingRoom, checkRingRoom, checkRingRoom);
        const auto* box = qstyleoption_cast<const QStyleOptionButton*>(option);
        if (box && !box->text.isEmpty())
            around = around.united(subElementRect(SE_CheckBoxContents, option, widget)
                                       .adjusted(0, 0, checkRingRoom, 0));
        return around.intersected(option->rect);
    }
    default:
        break;
    }
    return QProxyStyle::subElementRect(element, option, widget);
}

void LookStyle::polish(QWidget* widget) {
    QProxyStyle::polish(widget);
    if (pressedByReturn(widget))
        widget->installEventFilter(this);
}

void LookStyle::unpolish(QWidget* widget) {
    if (pressedByReturn(widget))
        widget->removeEventFilter(this);
    QProxyStyle::unpolish(widget);
}

bool LookStyle::eventFilter(QObject* watched, QEvent* event) {
    if (!isReturn(event) || !pressedByReturn(watched))
        return QProxyStyle::eventFilter(watched, event);
    auto* button = static_cast<QAbstractButton*>(watched);
    if (!button->hasFocus() || !button->isEnabled())
        return QProxyStyle::eventFilter(watched, event);
    // Claimed before any Return shortcut of the window (a default action) can take it.
    event->accept();
    if (event->type() == QEvent::KeyPress && !static_cast<QKeyEvent*>(event)->isAutoRepeat()) {
        auto* tool = qobject_cast<QToolButton*>(button);
        if (tool && tool->menu() && tool->popupMode() != QToolButton::DelayedPopup)
            tool->showMenu(); // a menu button opens its menu, as a click does
        else
            button->animateClick();
    }
    return true;
}

} // namespace quorvel::ui
