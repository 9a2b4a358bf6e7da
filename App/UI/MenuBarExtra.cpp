#include "App/UI/MenuBarExtra.h"

#include "App/UI/Look.h"

#include <QCursor>
#include <QFrame>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

namespace quorvel::ui {

MenuBarExtra::MenuBarExtra(std::function<QWidget*()> makeContent, QObject* parent)
    : QObject(parent), makeContent_(std::move(makeContent)) {
    tray_ = new QSystemTrayIcon(this);
    const auto paint = [this] { tray_->setIcon(Look::menuBarIcon(Look::color(Tint::primary))); };
    paint();
    connect(Look::instance(), &Look::appearanceChanged, this, paint);
    // The tray shows the tool tip as the icon's name (StatusNotifierItem title and XEmbed hint).
    tray_->setToolTip(QStringLiteral("Quorvel"));
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        // A second click soon after the first is reported as a double click: still a click.
        if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick)
            toggle();
    });
    tray_->show();
}

MenuBarExtra::~MenuBarExtra() {
    delete window_.data();
}

bool MenuBarExtra::isOpen() const {
    return window_ && window_->isVisible();
}

void MenuBarExtra::toggle() {
    if (isOpen())
        close();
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
        layout->addWidget(makeContent_());
    }
    window_->adjustSize();
    place();
    window_->show();
    window_->raise();
    window_->activateWindow();
    emit opened();
}

void MenuBarExtra::close() {
    if (window_)
        window_->hide();
}

void MenuBarExtra::place() {
    const QRect icon = tray_->geometry();
    const QPoint anchor = icon.isValid() && !icon.isEmpty() ? icon.center() : pointer_;
    QScreen* screen = QGuiApplication::screenAt(anchor);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    window_->move(origin(icon, pointer_, window_->size(), screen->availableGeometry()));
}

QPoint MenuBarExtra::origin(const QRect& icon, const QPoint& pointer, const QSize& size,
                            const QRect& available) {
    const bool known = icon.isValid() && !icon.isEmpty();
    const QRect anchor = known ? icon : QRect(pointer, QSize(1, 1));
    int x = anchor.center().x() - size.width() / 2;
    int y = anchor.bottom() + 1 + gap;
    // An icon in a panel at the bottom of the screen: open upwards.
    if (y + size.height() > available.bottom() + 1 && anchor.top() > available.center().y())
        y = anchor.top() - gap - size.height();
    // Inside the available area; when the popup is larger than it, its top-left corner wins.
    x = std::max(std::min(x, available.right() + 1 - size.width()), available.left());
    y = std::max(std::min(y, available.bottom() + 1 - size.height()), available.top());
    return {x, y};
}

} // namespace quorvel::ui
