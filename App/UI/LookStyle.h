#pragma once

#include <QProxyStyle>

namespace quorvel::ui {

// Fusion with the look's own controls: one button style in every window (the default button
// filled with the accent, destructive ones with red, the others outlined), an accent focus ring
// on every control reached by keyboard, and the tab pane as a surface of its own.
class LookStyle : public QProxyStyle {
    Q_OBJECT
public:
    // The property that marks a push button as destructive ("destructive": true).
    static constexpr const char* destructiveProperty = "destructive";

    LookStyle();

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget = nullptr) const override;
    QRect subElementRect(SubElement element, const QStyleOption* option,
                         const QWidget* widget = nullptr) const override;

    using QProxyStyle::polish;
    using QProxyStyle::unpolish;
    // Buttons take Return and Enter as they take Space: the focused button is pressed.
    void polish(QWidget* widget) override;
    void unpolish(QWidget* widget) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace quorvel::ui
