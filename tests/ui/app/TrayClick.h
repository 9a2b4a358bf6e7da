#pragma once

#include "tests/support/EventLoop.h"
#include "tests/ui/app/XServer.h"

#include <QApplication>
#include <QRect>
#include <QWidget>
#include <string>

namespace quorvel::test {

// Clicks the middle of the tray icon at `icon` as a user would, once the X server has the icon's
// own window there: the tray host embeds the icon a moment after Qt knows its place, and a click
// before that reaches the tray host instead.
inline bool clickTrayIcon(const XServer& x, const QRect& icon) {
    const QPoint at = icon.center();
    QWidget* own = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qstrcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0 &&
            w->rect().contains(w->mapFromGlobal(at)))
            own = w;
    if (own) {
        const auto id = static_cast<uint32_t>(own->winId());
        if (!spinUntil(10, [&] { return x.windowAt(at.x(), at.y()) == id; }))
            return false;
    }
    return x.xdotool("mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) +
                     " click 1");
}

} // namespace quorvel::test
