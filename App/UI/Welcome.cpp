#include "App/UI/Welcome.h"

#include "App/Desktop/PanelSettings.h"
#include "App/UI/MenuBarExtra.h"
#include "App/UI/WindowHost.h"
#include "Core/Preferences.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QPushButton>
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
void shapeToBubble(QWidget* panel, WelcomeView* view) {
    const bool cut = !composited();
    view->setShaped(cut);
    if (cut)
        panel->setMask(view->shape().translated(view->pos()));
    else
        panel->clearMask();
}

// The visible area of the screen that holds the icon, else of the main screen.
QRect visibleArea(const StatusIcon::Placement& placement, const QList<Welcome::Screen>& screens,
                  int primary) {
    if (placement.located()) {
        const QPointF centre = QRectF(placement.frame).center();
        for (const Welcome::Screen& s : screens)
            if (QRectF(s.frame).contains(centre))
                return s.available;
    }
    return screens[std::clamp(primary, 0, int(screens.size()) - 1)].available;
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

void Welcome::dismiss() {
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
    const QRect visible = visibleArea(placement, screens, primary);

    if (!placement.located()) {
        // Centred, then raised by a sixth of the visible height.
        layout.origin = QPoint(qRound(midX(visible) - 0.5 * width),
                               qRound(midY(visible) - 0.5 * height - visible.height() / 6.0));
        return layout;
    }

    // A panel at a side edge: the bubble stands beside the icon with its arrow at the card's
    // side, pointing at the icon from the title row (one above or below the card would point
    // past it).
    if (const auto edge = MenuBarExtra::sidePanel(icon, visible)) {
        const bool left = *edge == Qt::LeftEdge;
        const double leftmost = visible.x();
        const double rightmost = visible.x() + visible.width() - width;
        // The arrow's tip at the panel's edge of the bubble, `gap` from the icon.
        const double x =
            left ? std::min(std::max(icon.x() + icon.width() + double(gap), leftmost), rightmost)
                 : std::max(std::min(icon.x() - gap - width, rightmost), leftmost);
        const double cardTop = WelcomeView::sidePadding;
        const double lowest = visible.y() + visible.height() - height - margin;
        const double y =
            std::max(double(visible.y() + margin),
                     std::min(midY(icon) - cardTop - WelcomeView::defaultArrowY, lowest));
        layout.origin = QPoint(qRound(x), qRound(y));
        layout.side = left ? WelcomeView::ArrowSide::left : WelcomeView::ArrowSide::right;
        // The tip at the icon's middle, within the panel.
        layout.arrowY = std::clamp(midY(icon) - qRound(y) - cardTop, -cardTop, height - cardTop);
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

    // The tip at the icon's middle, within the panel; the view keeps the arrow's base off the
    // card's rounded corners, so near a corner of the screen the tip leans towards the icon.
    layout.origin = QPoint(qRound(x), qRound(y));
    layout.arrowX =
        std::clamp(midX(icon) - qRound(x) - cardInset, double(-cardInset), width - cardInset);
    return layout;
}

Welcome::Layout Welcome::refit(const Layout& before, int height, const QRect& visible) {
    Layout after = before;
    const bool side =
        before.side == WelcomeView::ArrowSide::left || before.side == WelcomeView::ArrowSide::right;
    if (!side || !before.arrowY)
        return after;
    const int limit = visible.y() + visible.height() - margin;
    const int over = before.origin.y() + height - limit;
    const int room = before.origin.y() - (visible.y() + margin);
    const int shift = std::max(0, std::min(over, room));
    after.origin.ry() -= shift;
    after.arrowY = *before.arrowY + shift;
    return after;
}

void Welcome::show() {
    dismiss();
    const StatusIcon::Placement placement = StatusIcon::locate();
    int primary = 0;
    const QList<Screen> screens = currentScreens(&primary);
    if (screens.isEmpty())
        return; // nowhere to put it

    QPointer<Welcome> self(this);
    WelcomeView::Actions actions;
    actions.showMe = [self] {
        if (self)
            self->dismiss();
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
            self->dismiss();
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
    view->setArrowY(layout.arrowY);

    // It takes the keyboard focus, on "Got It": Return presses it and Tab reaches the others.
    auto* panel =
        new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    panel->setObjectName("welcomePanel");
    panel->setAttribute(Qt::WA_TranslucentBackground);
    panel->setWindowTitle(QStringLiteral("Quorvel"));
    auto* box = new QVBoxLayout(panel);
    box->setContentsMargins(0, 0, 0, 0);
    view->setParent(panel);
    box->addWidget(view);
    const QSize fitting = view->fittingSize();
    panel->setGeometry(QRect(layout.origin, fitting));
    box->activate();
    // Shaped before it is first mapped, and again whenever the outline changes.
    shapeToBubble(panel, view);
    connect(view, &WelcomeView::shapeChanged, panel, [panel, view] { shapeToBubble(panel, view); });
    WindowHost::addCloseKeys(panel, [self] {
        if (self)
            self->dismiss();
    });
    view->gotItButton()->setFocus(Qt::ActiveWindowFocusReason);
    layout_ = layout;
    height_ = fitting.height();
    visible_ = visibleArea(placement, screens, primary);
    panel->show();
    panel->raise();
    panel->activateWindow();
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
        // The edge next to the icon stays put: the top normally, the bottom when the arrow
        // points down at an icon under the bubble; beside the icon the top stays while the
        // bubble fits the screen. Read from where the bubble was placed, not from the window,
        // which its layout may have grown downward already.
        Layout now = self->layout_;
        if (view->arrowSide() == WelcomeView::ArrowSide::below)
            now.origin.ry() += self->height_ - size.height();
        now = refit(now, size.height(), self->visible_);
        self->layout_ = now;
        self->height_ = size.height();
        view->setArrowY(now.arrowY);
        panel->setGeometry(QRect(now.origin, size));
        if (panel->layout())
            panel->layout()->activate();
        shapeToBubble(panel, view);
        panel->repaint();
    });
}

void Welcome::openPanelSettings() {
    dismiss();
    if (const auto command = PanelSettings::command()) {
        QStringList arguments;
        for (const std::string& argument : command->arguments)
            arguments << QString::fromStdString(argument);
        QProcess::startDetached(QString::fromStdString(command->program), arguments,
                                QStringLiteral("/"));
    }
}

} // namespace quorvel::ui
