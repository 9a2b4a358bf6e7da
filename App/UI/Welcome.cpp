#include "App/UI/Welcome.h"

#include "App/Desktop/PanelSettings.h"
#include "App/UI/MenuBarExtra.h"
#include "App/UI/WindowHost.h"
#include "Core/Preferences.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QRegion>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QtGui/qguiapplication_platform.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <xcb/xcb.h>

namespace quorvel::ui {

namespace {

QList<Welcome::Screen> currentScreens(int* primary) {
    QList<Welcome::Screen> screens;
    const QList<QScreen*> all = QGuiApplication::screens();
    *primary = 0;
    for (qsizetype i = 0; i < all.size(); ++i) {
        screens.append({all[i]->geometry(), all[i]->availableGeometry()});
        if (all[i] == QGuiApplication::primaryScreen())
            *primary = int(i);
    }
    return screens;
}

// Whether a compositing manager draws the screen: only then does a translucent window show
// what lies under it. Without one the X server fills transparent pixels with black.
bool composited() {
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return true; // not X11: Wayland always composites, offscreen draws no screen
    xcb_connection_t* connection = x11->connection();
    QByteArray display = qgetenv("DISPLAY");
    const qsizetype dot = display.lastIndexOf('.');
    const qsizetype colon = display.lastIndexOf(':');
    const QByteArray screen = dot > colon ? display.mid(dot + 1) : QByteArray("0");
    const QByteArray name = "_NET_WM_CM_S" + screen;
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, uint16_t(name.size()), name.constData()),
        nullptr);
    if (!atom)
        return false;
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    if (selection == XCB_ATOM_NONE)
        return false;
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, selection), nullptr);
    const bool owned = owner && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return owned;
}

// Where nothing composites, the window itself takes the bubble's outline.
void shapeToBubble(QWidget* panel, const WelcomeView* view) {
    if (composited())
        panel->clearMask();
    else
        panel->setMask(view->shape().translated(view->pos()));
}

double midX(const QRect& r) {
    return r.x() + r.width() / 2.0;
}

double midY(const QRect& r) {
    return r.y() + r.height() / 2.0;
}

} // namespace

Welcome::Welcome(QObject* parent) : QObject(parent) {}

Welcome& Welcome::shared() {
    static QPointer<Welcome> instance;
    if (!instance)
        instance = new Welcome(QCoreApplication::instance());
    return *instance;
}

void Welcome::close() {
    if (QWidget* panel = panel_.data()) {
        panel->hide();
        panel->deleteLater();
    }
    panel_.clear();
}

Welcome::Layout Welcome::place(const StatusIcon::Placement& placement, QSize size,
                               int heightWithArrowBelow, const QList<Screen>& screens,
                               int primary) {
    const double width = size.width(), height = size.height();
    const QRect icon = placement.frame;
    Layout layout;
    layout.pointing = placement.visible();

    const Screen* screen = nullptr;
    if (placement.located()) {
        const QPointF centre = QRectF(icon).center();
        for (const Screen& s : screens)
            if (QRectF(s.frame).contains(centre)) {
                screen = &s;
                break;
            }
    }
    if (!screen)
        screen = &screens[std::clamp(primary, 0, int(screens.size()) - 1)];
    const QRect visible = screen->available;

    if (!placement.located()) {
        // Centred, then raised by a sixth of the visible height.
        layout.origin = QPoint(qRound(midX(visible) - 0.5 * width),
                               qRound(midY(visible) - 0.5 * height - visible.height() / 6.0));
        return layout;
    }

    // A panel at a side edge: the bubble stands beside the icon, level with it, without an
    // arrow (one above or below the card would point past the icon).
    if (const auto edge = MenuBarExtra::sidePanel(icon, visible)) {
        const double sideX =
            *edge == Qt::LeftEdge ? icon.x() + icon.width() + gap : icon.x() - gap - width;
        const double lowest = visible.y() + visible.height() - height - margin;
        const double rightmost = visible.x() + visible.width() - width - margin;
        layout.origin = QPoint(
            qRound(std::max(double(visible.x() + margin), std::min(sideX, rightmost))),
            qRound(std::max(double(visible.y() + margin), std::min(double(icon.y()), lowest))));
        layout.side = WelcomeView::ArrowSide::none;
        return layout;
    }

    double x = midX(icon) - 0.5 * width;
    if (x <= visible.x() + margin)
        x = visible.x() + margin;
    // Applied last, so the right-hand edge wins on a screen narrower than the bubble.
    x = std::min(x, visible.x() + visible.width() - width - margin);

    double y = icon.y() + icon.height() + gap;
    layout.side = WelcomeView::ArrowSide::above;
    const double visibleBottom = visible.y() + visible.height();
    const double yAbove = icon.y() - gap - double(heightWithArrowBelow);
    // A tray at the bottom of the screen: the bubble goes over the icon, pointing down.
    if (y + height > visibleBottom && yAbove >= visible.y()) {
        y = yAbove;
        layout.side = WelcomeView::ArrowSide::below;
    }

    double arrow = midX(icon) - x - cardInset;
    if (arrow < minArrowX)
        arrow = minArrowX;
    if (arrow > maxArrowX)
        arrow = maxArrowX;
    layout.origin = QPoint(qRound(x), qRound(y));
    layout.arrowX = arrow;
    return layout;
}

void Welcome::show() {
    close();
    const StatusIcon::Placement placement = StatusIcon::locate();
    int primary = 0;
    const QList<Screen> screens = currentScreens(&primary);
    if (screens.isEmpty())
        return; // nowhere to put it

    QPointer<Welcome> self(this);
    WelcomeView::Actions actions;
    actions.showMe = [self] {
        if (self)
            self->close();
        StatusIcon::click();
    };
    // Offered only on a desktop whose panel settings this app knows how to open.
    if (PanelSettings::command())
        actions.openSettings = [self] {
            if (self)
                self->openPanelSettings();
        };
    actions.resized = [self] {
        if (self)
            self->fit();
    };
    actions.done = [self] {
        if (self)
            self->close();
    };

    const bool pointing = placement.visible();
    auto* view = new WelcomeView(pointing, std::nullopt, actions,
                                 placement.located() ? WelcomeView::ArrowSide::above
                                                     : WelcomeView::ArrowSide::none);
    const QSize size = view->fittingSize();
    int heightBelow = size.height();
    if (placement.located()) {
        WelcomeView below(pointing, std::nullopt, {}, WelcomeView::ArrowSide::below);
        heightBelow = below.fittingSize().height();
    }
    const Layout layout = place(placement, size, heightBelow, screens, primary);
    if (layout.side != view->arrowSide()) {
        delete view;
        view = new WelcomeView(pointing, std::nullopt, actions, layout.side);
    }
    view->setArrowX(layout.arrowX);

    // Shown without taking the focus from the user's work; a click into it gives it the focus,
    // and then Return presses "Got It".
    auto* panel =
        new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    panel->setObjectName("welcomePanel");
    panel->setAttribute(Qt::WA_TranslucentBackground);
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setWindowTitle(QStringLiteral("Quorvel"));
    auto* box = new QVBoxLayout(panel);
    box->setContentsMargins(0, 0, 0, 0);
    view->setParent(panel);
    box->addWidget(view);
    const QSize fitting = view->fittingSize();
    panel->setGeometry(QRect(layout.origin, fitting));
    box->activate();
    shapeToBubble(panel, view);
    WindowHost::addCloseKeys(panel, [self] {
        if (self)
            self->close();
    });
    panel->show();
    panel_ = panel;
}

void Welcome::showIfFirstLaunch() {
    Preferences& preferences = Preferences::shared();
    if (preferences.welcomeShown())
        return;
    preferences.setWelcomeShown(true);
    // The delayed show keeps the controller (it lives for the run anyway).
    QTimer::singleShot(timings_.firstLaunch, this, [this] { show(); });
}

void Welcome::fit() {
    QPointer<Welcome> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self || !self->panel_)
            return;
        QWidget* panel = self->panel_.data();
        auto* view = panel->findChild<WelcomeView*>();
        if (!view)
            return;
        const QSize size = view->fittingSize();
        const QRect old = panel->geometry();
        // The edge next to the icon stays put: the top normally, the bottom when the arrow
        // points down at an icon under the bubble.
        const int top = view->arrowSide() == WelcomeView::ArrowSide::below
                            ? old.y() + old.height() - size.height()
                            : old.y();
        panel->setGeometry(QRect(QPoint(old.x(), top), size));
        if (panel->layout())
            panel->layout()->activate();
        shapeToBubble(panel, view);
        panel->repaint();
    });
}

void Welcome::openPanelSettings() {
    close();
    if (const auto command = PanelSettings::command()) {
        QStringList arguments;
        for (const std::string& argument : command->arguments)
            arguments << QString::fromStdString(argument);
        QProcess::startDetached(QString::fromStdString(command->program), arguments,
                                QStringLiteral("/"));
    }
}

} // namespace quorvel::ui
