#pragma once

#include "tests/support/EventLoop.h"
#include "tests/ui/app/XServer.h"

#include <QApplication>
#include <QRect>
#include <QWidget>
#include <cmath>
#include <string>

namespace quorvel::test {

// Qt's own window for the tray icon at `icon` (Qt's place, in logical pixels); null when Qt has
// none there.
inline QWidget* trayIconWindow(const QRect& icon) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qstrcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0 &&
            w->rect().contains(w->mapFromGlobal(icon.center())))
            return w;
    return nullptr;
}

// Clicks the middle of the tray icon at `icon` as a user would, once the X server has the icon's
// own window there: the tray host embeds the icon a moment after Qt knows its place, and a click
// before that reaches the tray host instead. The click goes where the X server has the window,
// in its own pixels, which are not Qt's at a scale other than 1.
inline bool clickTrayIcon(const XServer& x, const QRect& icon) {
    const QWidget* own = trayIconWindow(icon);
    const qreal ratio = own ? own->devicePixelRatioF() : qApp->devicePixelRatio();
    int atX = static_cast<int>(std::lround(icon.center().x() * ratio));
    int atY = static_cast<int>(std::lround(icon.center().y() * ratio));
    if (own) {
        const auto id = static_cast<uint32_t>(own->winId());
        const bool there = spinUntil(10, [&] {
            const std::vector<ServerBox> boxes = x.boxes(id);
            if (boxes.empty())
                return false;
            atX = boxes.front().x + boxes.front().width / 2;
            atY = boxes.front().y + boxes.front().height / 2;
            return x.windowAt(atX, atY) == id;
        });
        if (!there)
            return false;
    }
    return x.xdotool("mousemove " + std::to_string(atX) + " " + std::to_string(atY) + " click 1");
}

} // namespace quorvel::test
