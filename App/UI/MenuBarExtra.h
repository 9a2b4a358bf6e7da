#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <functional>
#include <optional>

class QSystemTrayIcon;
class QWidget;

namespace quorvel::ui {

// The app's tray icon and the window its click opens: a frameless popup that holds the drive
// list, under the icon. Most tray hosts (the StatusNotifierItem ones) do not say where the icon
// is; then the popup opens at the pointer. Without a tray it opens in the middle of the screen.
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

    // Opens the popup (hides it when open), as a click on the icon does.
    void toggle();
    void open();
    void hide();

    // Where the popup goes and how tall it may be: centred under the icon when the tray gives
    // its frame, else under the pointer; above it instead when the icon sits in the lower half
    // of the screen or the popup fits only there. It never covers the icon (or the pointer's
    // spot) and stays inside the screen's available area; `maxHeight` is the room on that side.
    // Beside the icon, level with it, when the icon sits in a panel at the left or right edge.
    struct Fit {
        QPoint origin;
        int maxHeight = 0;
        bool operator==(const Fit&) const = default;
    };
    static Fit fit(const QRect& icon, const QPoint& pointer, const QSize& size,
                   const QRect& available);
    // The screen edge of a side panel that holds `icon` (Qt::LeftEdge or Qt::RightEdge), or
    // nothing for a panel at the top or bottom.
    static std::optional<Qt::Edge> sidePanel(const QRect& icon, const QRect& available);
    // Where the popup goes when no tray shows the icon (it is opened from the welcome bubble):
    // centred in the available area, since there is no icon to hang it from.
    static Fit centred(const QSize& size, const QRect& available);
    // The origin alone, for a popup of `size`.
    static QPoint origin(const QRect& icon, const QPoint& pointer, const QSize& size,
                         const QRect& available) {
        return fit(icon, pointer, size, available).origin;
    }

signals:
    void opened();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    std::function<QWidget*()> makeContent_;
    QSystemTrayIcon* tray_ = nullptr;
    QPointer<QWidget> window_;
    QWidget* content_ = nullptr;
    QPoint pointer_; // where the pointer was at the click that opened the popup
    bool placing_ = false;
};

} // namespace quorvel::ui
