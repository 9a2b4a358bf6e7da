#pragma once

#include <QList>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <functional>
#include <optional>

class QWidget;

namespace quorvel::ui {

// What the app's windows share when they are shown: a place on screen (centred on the screen of
// the tray icon or the pointer, unless the user moved the window to a place that is still on
// screen), coming to the front, and the keys that close them. Every window shown through here is
// announced, so that the popup makes way and a floating window lets the new one lie above it.
class WindowHost : public QObject {
    Q_OBJECT
public:
    // The one announcer.
    static WindowHost& shared();

    // Places `window` on screen, shows it, raises and activates it, then announces it.
    static void present(QWidget* window);
    // Escape and Ctrl+W run `close` while `window` is active.
    static void addCloseKeys(QWidget* window, std::function<void()> close);
    // Tab visits the controls of `parts` in the order given (each part's own controls in their
    // present order), so that it follows the reading order however late a part was made.
    static void tabInOrder(const QList<QWidget*>& parts);

    // Where a window with `frame` (its last frame, or its size at the origin before it was ever
    // shown) goes: where it is when the user moved it there (`moved`) and it lies wholly inside
    // one of the `available` areas; otherwise centred in `target`'s available area, kept
    // inside it.
    static QPoint origin(const QRect& frame, bool moved, const QList<QRect>& available,
                         const QRect& target);
    // The available area of the screen that holds the tray icon, else the pointer.
    static QRect targetArea();
    // The largest content size `window` may take there: the area less the window manager's frame
    // (its real frame once framed, else room for a title bar and borders).
    static QSize room(const QWidget* window);

signals:
    // `window` was just presented.
    void presented(QWidget* window);

private:
    explicit WindowHost(QObject* parent);
};

} // namespace quorvel::ui
