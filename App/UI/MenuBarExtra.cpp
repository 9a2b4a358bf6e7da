#include "App/UI/MenuBarExtra.h"

#include "App/UI/Look.h"
#include "App/UI/PopupContent.h"
#include "App/UI/WindowHost.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>
#include <QtMath>
#include <algorithm>

namespace quorvel::ui {

MenuBarExtra::MenuBarExtra(std::function<QWidget*()> makeContent, QObject* parent)
    : QObject(parent), makeContent_(std::move(makeContent)) {
    tray_ = new QSystemTrayIcon(this);
    // The panel's colour is not the app's: one picture that reads on either.
    tray_->setIcon(Look::trayIcon());
    // The tray shows the tool tip as the icon's name (StatusNotifierItem title and XEmbed hint).
    tray_->setToolTip(QStringLiteral("Quorvel"));
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        // A second click soon after the first is reported as a double click: still a click.
        if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick)
            toggle();
    });
    tray_->show();
    // Qt's X11 tray window asks for at least 22 points, which at a scale of 2 is 44 pixels:
    // more than a thin panel has, so the tray cuts the picture. It asks for the 22 pixels a
    // tray expects instead, and the picture is drawn for the size the window gets.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == QLatin1String("QSystemTrayIconSys")) {
            const qreal ratio = std::max<qreal>(1.0, window->devicePixelRatioF());
            const int side = std::max(1, qCeil(22 / ratio));
            window->setMinimumSize(side, side);
            window->resize(side, side);
        }
}

MenuBarExtra::~MenuBarExtra() {
    delete window_.data();
}

bool MenuBarExtra::isOpen() const {
    return window_ && window_->isVisible();
}

void MenuBarExtra::toggle() {
    if (isOpen())
        hide();
    else
        open();
}

void MenuBarExtra::open() {
    pointer_ = QCursor::pos();
    if (!window_) {
        // A popup: frameless, above everything, closed by a click anywhere else. A thin edge
        // keeps it apart from a desktop of the same colour.
        auto* frame = new QFrame(nullptr, Qt::Popup | Qt::FramelessWindowHint);
        frame->setFrameShape(QFrame::StyledPanel);
        window_ = frame;
        window_->setObjectName(QStringLiteral("driveListWindow"));
        window_->setWindowTitle(QStringLiteral("Quorvel"));
        window_->setAttribute(Qt::WA_DeleteOnClose, false);
        auto* layout = new QVBoxLayout(window_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSizeConstraint(QLayout::SetFixedSize); // the content's own size, as it changes
        content_ = makeContent_();
        layout->addWidget(content_);
        // Placed again whenever its size changes (drives come and go while it is open).
        window_->installEventFilter(this);
        // Another window of the app coming up takes over from the popup.
        connect(&WindowHost::shared(), &WindowHost::presented, this, [this](QWidget* other) {
            if (other != window_.data())
                hide();
        });
        // Escape closes a popup by itself; Ctrl+W closes it as it closes the app's windows.
        WindowHost::addCloseKeys(window_, [this] { hide(); });
    }
    place();
    // It opens with the keyboard focus on its content, none of its controls, so that a key
    // pressed at once ejects nothing; the first Tab reaches the first control, with its ring.
    QWidget* rest = content_ ? content_ : window_.data();
    rest->setFocus(Qt::PopupFocusReason);
    window_->show();
    window_->raise();
    window_->activateWindow();
    rest->setFocus(Qt::PopupFocusReason);
    emit opened();
}

void MenuBarExtra::hide() {
    if (window_)
        window_->hide();
}

bool MenuBarExtra::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_.data() && event->type() == QEvent::Resize && window_->isVisible())
        place();
    return QObject::eventFilter(watched, event);
}

void MenuBarExtra::place() {
    if (placing_ || !window_)
        return;
    placing_ = true;
    // No tray shows the icon: the popup was asked for from the welcome bubble in the middle of
    // the main screen, and opens there.
    const bool inTray = QSystemTrayIcon::isSystemTrayAvailable() && tray_->isVisible();
    const QRect icon = inTray ? tray_->geometry() : QRect();
    const QPoint anchor = icon.isValid() && !icon.isEmpty() ? icon.center() : pointer_;
    QScreen* screen = inTray ? QGuiApplication::screenAt(anchor) : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect available = screen->availableGeometry();
        const auto where = [&](const QSize& size) {
            return inTray ? fit(icon, pointer_, size, available) : centred(size, available);
        };
        window_->layout()->activate(); // the size of the content as it is now
        auto* content = dynamic_cast<PopupContent*>(content_);
        const int edges = window_->height() - (content_ ? content_->height() : 0);
        QSize size = window_->size();
        if (content)
            size.setHeight(content->naturalHeight() + edges);
        const Fit first = where(size);
        if (content) {
            content->setAvailableHeight(std::max(1, first.maxHeight - edges));
            window_->layout()->activate(); // the popup takes the content's new size now
        }
        // Above the icon, the bottom edge is what stays put: place by the height it has now.
        window_->move(where(window_->size()).origin);
    }
    placing_ = false;
}

std::optional<Qt::Edge> MenuBarExtra::sidePanel(const QRect& icon, const QRect& available) {
    if (!icon.isValid() || icon.isEmpty())
        return std::nullopt;
    const int fromLeft = icon.left() - available.left();
    const int fromRight = available.right() - icon.right();
    const int fromTop = icon.top() - available.top();
    const int fromBottom = available.bottom() - icon.bottom();
    // Outside the available area beside it (the panel reserves its strip), or else nearer a
    // side edge than the top and bottom ones, and well away from those.
    const bool side = icon.center().x() < available.left() ||
                      icon.center().x() > available.right() ||
                      (std::min(fromLeft, fromRight) < std::min(fromTop, fromBottom) &&
                       std::min(fromTop, fromBottom) >= 2 * icon.height());
    if (!side)
        return std::nullopt;
    return fromLeft <= fromRight ? Qt::LeftEdge : Qt::RightEdge;
}

MenuBarExtra::Fit MenuBarExtra::centred(const QSize& size, const QRect& available) {
    Fit out;
    out.maxHeight = available.height();
    const int height = std::min(size.height(), out.maxHeight);
    const int x = available.x() + (available.width() - size.width()) / 2;
    const int y = available.y() + (available.height() - height) / 2;
    out.origin = {std::max(x, available.left()), y};
    return out;
}

MenuBarExtra::Fit MenuBarExtra::fit(const QRect& icon, const QPoint& pointer, const QSize& size,
                                    const QRect& available) {
    const bool known = icon.isValid() && !icon.isEmpty();
    const QRect anchor = known ? icon : QRect(pointer, QSize(1, 1));
    // An icon in a panel at the left or right edge: the popup opens beside it, level with it.
    if (known) {
        const std::optional<Qt::Edge> side = sidePanel(icon, available);
        if (side) {
            const bool leftPanel = *side == Qt::LeftEdge;
            Fit out;
            out.maxHeight = available.height();
            const int height = std::min(size.height(), out.maxHeight);
            int x = leftPanel ? std::max(icon.right() + 1 + gap, available.left())
                              : std::min(icon.left() - gap, available.right() + 1) - size.width();
            x = std::max(std::min(x, available.right() + 1 - size.width()), available.left());
            const int y = std::clamp(icon.top(), available.top(), available.bottom() + 1 - height);
            out.origin = {x, y};
            return out;
        }
    }
    // The edges the popup may start from, on screen even when the anchor lies in a panel.
    const int top = std::max(anchor.bottom() + 1 + gap, available.top());
    const int bottom = std::min(anchor.top() - gap, available.bottom() + 1);
    const int below = available.bottom() + 1 - top;
    const int above = bottom - available.top();
    // An icon in a panel at the bottom of the screen opens upwards; either way the side with
    // more room wins when the popup fits on neither.
    const bool lowIcon = anchor.center().y() > available.center().y();
    bool up =
        lowIcon ? size.height() <= above || above >= below : size.height() > below && above > below;
    Fit out;
    out.maxHeight = std::max(0, up ? above : below);
    const int height = std::min(size.height(), out.maxHeight);
    int x = anchor.center().x() - size.width() / 2;
    const int y = up ? bottom - height : top;
    // Inside the available area; when the popup is wider than it, its left edge wins.
    x = std::max(std::min(x, available.right() + 1 - size.width()), available.left());
    out.origin = {x, y};
    return out;
}

} // namespace quorvel::ui
