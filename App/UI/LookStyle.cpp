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

namespace quorvel::ui {

namespace {

constexpr qreal buttonRadius = 6;
constexpr int ringRoom = 2; // the ring sits in this margin around a button's frame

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
        const Appearance appearance = Look::appearance();
        if (kind == ButtonKind::normal) {
            QColor fill = Look::color(Tint::primary);
            fill.setAlphaF(down ? 0.12f : 0.0f);
            painter->setPen(QPen(edgeColor(enabled), 1));
            painter->setBrush(fill);
        } else {
            QColor fill = kind == ButtonKind::primary ? Look::accentFill(appearance)
                                                      : Look::destructiveFill(appearance);
            if (down)
                fill = fill.darker(120);
            if (!enabled)
                fill = dimmed(fill, 0.35);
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
    case CE_PushButtonLabel:
        if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
            QStyleOptionButton label = *button;
            if (kindOf(option, widget) != ButtonKind::normal) {
                const QColor white = (option->state & State_Enabled) ? QColor(Qt::white)
                                                                     : QColor(255, 255, 255, 170);
                label.palette.setColor(QPalette::ButtonText, white);
            }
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
    return s;
}

QRect LookStyle::subElementRect(SubElement element, const QStyleOption* option,
                                const QWidget* widget) const {
    if (element == SE_CheckBoxFocusRect) {
        // Around the box and its caption, so that a box without caption shows its ring too.
        const QRect indicator = QProxyStyle::subElementRect(SE_CheckBoxIndicator, option, widget);
        const QRect text = QProxyStyle::subElementRect(SE_CheckBoxContents, option, widget);
        const auto* box = qstyleoption_cast<const QStyleOptionButton*>(option);
        const QRect around =
            box && !box->text.isEmpty() ? indicator.united(text) : indicator.adjusted(-2, -2, 2, 2);
        return around.intersected(option->rect);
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
