#include "App/UI/LookStyle.h"

#include "App/UI/Look.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOption>
#include <QVariant>
#include <QWidget>

namespace quorvel::ui {

namespace {

constexpr qreal buttonRadius = 6;
constexpr int ringRoom = 2; // the ring sits in this margin around a button's bezel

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

QColor dimmed(QColor c, double factor) {
    c.setAlphaF(float(c.alphaF() * factor));
    return c;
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
        const QRectF bezel =
            QRectF(option->rect)
                .adjusted(ringRoom + 0.5, ringRoom + 0.5, -ringRoom - 0.5, -ringRoom - 0.5);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const Appearance appearance = Look::appearance();
        if (kind == ButtonKind::normal) {
            QColor fill = Look::color(Tint::primary);
            fill.setAlphaF(down ? 0.12f : 0.0f);
            QColor outline = Look::color(Tint::primary);
            outline.setAlphaF(enabled ? 0.35f : 0.15f);
            painter->setPen(QPen(outline, 1));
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
        painter->drawRoundedRect(bezel, buttonRadius, buttonRadius);
        painter->restore();
        if (keyboardFocus(option))
            Look::drawFocusRing(*painter, QRectF(option->rect), buttonRadius + ringRoom);
        return;
    }
    case PE_FrameDefaultButton:
        return; // the default button is told apart by its fill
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

} // namespace quorvel::ui
