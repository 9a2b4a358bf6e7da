#pragma once

#include "tests/support/EventLoop.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>

namespace quorvel::test {

// Where the tray host has put `icon`, once it stays there. The icon is made at the origin and
// then moved into the tray, so a place counts when it is not the origin and a reading a tenth of
// a second later (by a timer, after everything due before) gives the same. Empty when the tray
// never shows it within `seconds`.
inline QRect settledTrayIcon(const QSystemTrayIcon& icon, double seconds = 10) {
    using namespace std::chrono_literals;
    QRect last;
    const bool settled = spinUntil(seconds, [&] {
        const QRect now = icon.geometry();
        // The tray host may embed the icon before it widens itself to show it (the icon then
        // hangs off the screen's edge for a moment): only a place wholly on a screen counts.
        const QScreen* screen = QGuiApplication::screenAt(now.center());
        const bool shown = screen && screen->geometry().contains(now);
        const bool same = shown && !now.isEmpty() && now.topLeft() != QPoint(0, 0) && now == last;
        last = now;
        if (!same)
            spinPast(100ms);
        return same;
    });
    return settled ? last : QRect();
}

} // namespace quorvel::test
