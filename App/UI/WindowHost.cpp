#include "App/UI/WindowHost.h"

#include "App/UI/StatusIcon.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <algorithm>

namespace quorvel::ui {

namespace {

// The top-left the host last gave the window; a different one means the user moved it.
constexpr const char* placedProperty = "quorvelPlacedAt";

QList<QRect> availableAreas() {
    QList<QRect> areas;
    for (const QScreen* screen : QGuiApplication::screens())
        areas.append(screen->availableGeometry());
    return areas;
}

void place(QWidget* window) {
    // Before the window manager framed the window its title bar is not known; the check after
    // showing brings a frame that ends up off screen back.
    const QRect frame = window->frameGeometry();
    const QVariant placed = window->property(placedProperty);
    const bool moved = placed.isValid() && placed.toPoint() != window->frameGeometry().topLeft();
    const QPoint topLeft =
        WindowHost::origin(frame, moved, availableAreas(), WindowHost::targetArea());
    // A window's position is its frame's corner; the title bar goes there, the content below.
    window->move(topLeft);
    window->setProperty(placedProperty, window->frameGeometry().topLeft());
}

} // namespace

WindowHost::WindowHost(QObject* parent) : QObject(parent) {}

WindowHost& WindowHost::shared() {
    static QPointer<WindowHost> instance;
    if (!instance)
        instance = new WindowHost(QCoreApplication::instance());
    return *instance;
}

QRect WindowHost::targetArea() {
    QPoint anchor = QCursor::pos();
    if (const QSystemTrayIcon* tray = StatusIcon::trayIcon()) {
        const QRect icon = tray->geometry();
        if (icon.width() > 0 && icon.height() > 0)
            anchor = icon.center();
    }
    const QScreen* screen = QGuiApplication::screenAt(anchor);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

QSize WindowHost::room(const QWidget* window) {
    const QRect area = targetArea();
    if (area.isEmpty())
        return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
    // Not framed yet: a generous title bar and borders, so the frame fits once it comes.
    QSize frame(16, 48);
    if (window && window->isWindow() && window->frameGeometry() != window->geometry())
        frame = window->frameGeometry().size() - window->geometry().size();
    return (area.size() - frame).expandedTo(QSize(1, 1));
}

QPoint WindowHost::origin(const QRect& frame, bool moved, const QList<QRect>& available,
                          const QRect& target) {
    if (moved && std::any_of(available.begin(), available.end(),
                             [&](const QRect& area) { return area.contains(frame); }))
        return frame.topLeft();
    if (target.isEmpty())
        return frame.topLeft();
    QRect centred = frame;
    centred.moveCenter(target.center());
    // Larger than the area: its top-left corner stays on it, so the title bar can be reached.
    const int x =
        std::max(std::min(centred.left(), target.right() + 1 - frame.width()), target.left());
    const int y =
        std::max(std::min(centred.top(), target.bottom() + 1 - frame.height()), target.top());
    return {x, y};
}

void WindowHost::present(QWidget* window) {
    if (!window)
        return;
    if (!window->isVisible())
        place(window);
    // A minimized window stays visible to Qt, so show() alone leaves it iconified.
    if (window->isMinimized())
        window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
    emit shared().presented(window);
    // Once the window manager has framed the window, its real frame must still be on screen
    // (a title bar above the screen cannot be grabbed).
    QPointer<QWidget> shown(window);
    QTimer::singleShot(200, window, [shown] {
        if (!shown || !shown->isVisible())
            return;
        const QRect frame = shown->frameGeometry();
        const QList<QRect> areas = availableAreas();
        if (std::any_of(areas.begin(), areas.end(),
                        [&](const QRect& area) { return area.contains(frame); }))
            return;
        const QPoint topLeft = origin(frame, false, areas, targetArea());
        shown->move(topLeft);
        shown->setProperty(placedProperty, shown->frameGeometry().topLeft());
    });
}

void WindowHost::tabInOrder(const QList<QWidget*>& parts) {
    QList<QWidget*> chain;
    for (QWidget* part : parts) {
        if (!part)
            continue;
        // The part's controls as the window's focus chain has them now.
        QWidget* w = part;
        do {
            if ((w == part || part->isAncestorOf(w)) && (w->focusPolicy() & Qt::TabFocus) &&
                !w->focusProxy() && !chain.contains(w))
                chain.append(w);
            w = w->nextInFocusChain();
        } while (w && w != part);
    }
    for (qsizetype i = 0; i + 1 < chain.size(); ++i)
        QWidget::setTabOrder(chain[i], chain[i + 1]);
}

void WindowHost::addCloseKeys(QWidget* window, std::function<void()> close) {
    for (const QKeySequence& key :
         {QKeySequence(Qt::Key_Escape), QKeySequence(QKeySequence::Close)}) {
        auto* shortcut = new QShortcut(key, window);
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, window, close);
    }
}

} // namespace quorvel::ui
