#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <functional>

class QSystemTrayIcon;
class QWidget;

namespace quorvel::ui {

// The app's tray icon and the window its click opens: a frameless popup that holds the drive
// list, under the icon. Most tray hosts (the StatusNotifierItem ones) do not say where the icon
// is; then the popup opens at the pointer.
class MenuBarExtra : public QObject {
    Q_OBJECT
public:
    static constexpr int gap = 4; // between the icon (or pointer) and the popup

    // `makeContent` builds the popup's content the first time it opens.
    explicit MenuBarExtra(std::function<QWidget*()> makeContent, QObject* parent = nullptr);
    ~MenuBarExtra() override;

    QSystemTrayIcon* trayIcon() const { return tray_; }
    // The popup while it exists (built on first open), else null.
    QWidget* window() const { return window_; }
    bool isOpen() const;

    // Opens the popup (closes it when open), as a click on the icon does.
    void toggle();
    void open();
    void close();

    // Where the popup of `size` goes: centred under the icon when the tray gives its frame
    // (above it when the icon sits low on the screen), else under the pointer; kept inside the
    // screen's available area.
    static QPoint origin(const QRect& icon, const QPoint& pointer, const QSize& size,
                         const QRect& available);

signals:
    void opened();

private:
    void place();

    std::function<QWidget*()> makeContent_;
    QSystemTrayIcon* tray_ = nullptr;
    QPointer<QWidget> window_;
    QPoint pointer_; // where the pointer was at the click that opened the popup
};

} // namespace quorvel::ui
