/*
 * Keeps the app's tray icon, a click handler and an optional facts source in function-local
 * statics shared by every caller. facts() gathers screen frames and, when an icon is set, what the
 * tray reports of it; locate() turns those facts into a placement without touching the tray, which
 * is why tests can drive it through setFactsSource. click() prefers the handler and otherwise
 * emits the icon's activated signal as a trigger.
 */
#include "App/UI/StatusIcon.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>

namespace quorvel::ui {

namespace {

// The QPointer clears itself when the tray icon is deleted, so trayIcon() then returns null.
QPointer<QSystemTrayIcon>& icon() {
    static QPointer<QSystemTrayIcon> instance;
    return instance;
}

std::function<void()>& clickHandler() {
    static std::function<void()> handler;
    return handler;
}

std::function<StatusIcon::Facts()>& factsSource() {
    static std::function<StatusIcon::Facts()> source;
    return source;
}

} // namespace

void StatusIcon::setFactsSource(std::function<Facts()> source) {
    factsSource() = std::move(source);
}

void StatusIcon::setTrayIcon(QSystemTrayIcon* trayIcon) {
    icon() = trayIcon;
}

QSystemTrayIcon* StatusIcon::trayIcon() {
    return icon().data();
}

void StatusIcon::setClickHandler(std::function<void()> handler) {
    clickHandler() = std::move(handler);
}

StatusIcon::Facts StatusIcon::facts() {
    // A set source is returned as it is; screens are not gathered then.
    if (factsSource())
        return factsSource()();
    Facts facts;
    for (const QScreen* screen : QGuiApplication::screens())
        facts.screens.append(screen->geometry());
    QSystemTrayIcon* trayIcon = icon().data();
    // With no icon set, trayAvailable and iconVisible stay false, so locate reports hidden even
    // when screens exist.
    if (!trayIcon)
        return facts;
    facts.trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    facts.iconVisible = trayIcon->isVisible();
    facts.geometry = trayIcon->geometry();
    return facts;
}

StatusIcon::Placement StatusIcon::locate(const Facts& facts) {
    if (!facts.trayAvailable || !facts.iconVisible)
        return {Placement::Kind::hidden, {}};
    // StatusNotifierItem hosts show the icon but never tell where it is.
    if (facts.geometry.width() <= 0 || facts.geometry.height() <= 0)
        return {Placement::Kind::unconfirmed, {}};
    // For example, geometry (100,0,22,22) has centre (111,11); a screen (0,0,1920,1080) contains
    // it, so the result is shown with that frame.
    const QPointF centre = QRectF(facts.geometry).center();
    for (const QRect& screen : facts.screens)
        if (QRectF(screen).contains(centre))
            return {Placement::Kind::shown, facts.geometry};
    return {Placement::Kind::hidden, {}};
}

void StatusIcon::click() {
    if (clickHandler()) {
        clickHandler()();
        return;
    }
    if (QSystemTrayIcon* trayIcon = icon().data())
        emit trayIcon->activated(QSystemTrayIcon::Trigger);
}

} // namespace quorvel::ui
