// The welcome bubble on a real X server with a window manager (openbox) and no compositor, with
// the tray host at the screen edge this run names (QUORVEL_TEST_TRAY_EDGE: top, bottom, left,
// right) or without one ("none"): where its arrow points, what the screen shows around its card,
// the keys, and the way to the drive list when no tray shows the icon. The drives are fakes; the
// windows, the tray, the window manager, the clicks and the keys are real.

#include "App/Model/AppModel.h"
#include "App/UI/BorderlessButton.h"
#include "App/UI/DriveListView.h"
#include "App/UI/HostedWindow.h"
#include "App/UI/Look.h"
#include "App/UI/MenuBarExtra.h"
#include "App/UI/QuorvelApp.h"
#include "App/UI/SettingsWindow.h"
#include "App/UI/Welcome.h"
#include "App/UI/WelcomeView.h"
#include "Core/Preferences.h"
#include "Core/VolumeMonitor.h"
#include "tests/support/EventLoop.h"
#include "tests/support/ModelFakes.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/app/DesktopMain.h"
#include "tests/ui/support/FakeServices.h"
#include "tests/ui/support/TrayIconPlace.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

namespace quorvel {
namespace {

using Side = ui::WelcomeView::ArrowSide;

std::string trayEdge() {
    const char* edge = std::getenv("QUORVEL_TEST_TRAY_EDGE");
    return edge && *edge ? edge : "top";
}

bool withTray() {
    return trayEdge() != "none";
}

// A compositing manager draws the screen (QUORVEL_TEST_COMPOSITOR=1), so windows show what lies
// under their transparent parts.
bool compositing() {
    const char* asked = std::getenv("QUORVEL_TEST_COMPOSITOR");
    return asked && std::string(asked) == "1";
}

// The side of the card the arrow takes for a tray at this edge.
Side expectedSide() {
    const std::string edge = trayEdge();
    if (edge == "top")
        return Side::above;
    if (edge == "bottom")
        return Side::below;
    if (edge == "left")
        return Side::left;
    if (edge == "right")
        return Side::right;
    return Side::none;
}

QRect available() {
    return QGuiApplication::primaryScreen()->availableGeometry();
}

std::string describe(const QWidget* w) {
    if (!w)
        return "nothing";
    return std::string(w->metaObject()->className()) + " \"" + w->objectName().toStdString() + "\"";
}

std::string text(const QRect& r) {
    std::ostringstream out;
    out << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
    return out.str();
}

std::string text(const QColor& c) {
    std::ostringstream out;
    out << "rgb(" << c.red() << "," << c.green() << "," << c.blue() << ")";
    return out.str();
}

bool near(const QColor& a, const QColor& b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The whole screen as the X server shows it now, read at Qt's logical points.
class Picture {
public:
    static Picture now() {
        QScreen* screen = QGuiApplication::primaryScreen();
        Picture p;
        p.image_ = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
        p.ratio_ = screen->devicePixelRatio();
        return p;
    }
    QColor at(const QPoint& logical) const {
        return image_.pixelColor(int(std::floor(logical.x() * ratio_)),
                                 int(std::floor(logical.y() * ratio_)));
    }
    QImage area(const QRect& logical) const {
        const QRect r(int(logical.x() * ratio_), int(logical.y() * ratio_),
                      int(logical.width() * ratio_), int(logical.height() * ratio_));
        return image_.copy(r.intersected(image_.rect()));
    }

private:
    QImage image_;
    qreal ratio_ = 1;
};

// A plain window under everything, as the user's other windows would be: whatever the bubble does
// not draw must show it as it was.
class Backdrop : public QWidget {
public:
    Backdrop() : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint) {
        setObjectName("backdrop");
        QPalette p = palette();
        p.setColor(QPalette::Window, QColor(96, 125, 139));
        setPalette(p);
        setAutoFillBackground(true);
        // A pixel short of the screen at each edge: openbox takes an undecorated window of the
        // screen's size for a full-screen one and stacks it over everything when focused.
        setGeometry(QGuiApplication::primaryScreen()->geometry().adjusted(1, 1, -1, -1));
    }
};

// The app over fake drives with its real tray icon (when a tray host runs), popup and windows,
// over the backdrop.
class Bubble : public testing::Test {
protected:
    void SetUp() override {
        QUORVEL_REQUIRE_DESKTOP();
        Preferences::shared().setOnboardingDone(true);
        Preferences::shared().setWelcomeShown(true);
        // openbox has no panel settings of its own to open; neither does this run.
        unsetenv("XDG_CURRENT_DESKTOP");
        app = std::make_unique<ui::QuorvelApp>(test::fakeServices(drives, ejector, holders),
                                               ui::QuorvelApp::driveList);
        if (withTray()) {
            ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
            icon = test::settledTrayIcon(*app->extra().trayIcon());
            ASSERT_FALSE(icon.isEmpty()) << "the tray never showed the icon";
        } else {
            ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
        }
        backdrop.show();
        ASSERT_TRUE(test::spinUntil(
            5, [&] { return backdrop.windowHandle() && backdrop.windowHandle()->isExposed(); }));
        ASSERT_TRUE(test::spinUntil(5, [&] {
            return near(Picture::now().at(available().center()), QColor(96, 125, 139), 0);
        })) << "the backdrop never showed";
    }
    void TearDown() override {
        if (ui::HostedWindow* host = ui::SettingsWindow::window())
            host->closeWindow();
        ui::Welcome::shared().dismiss();
        backdrop.hide();
        app.reset();
        test::runPosted();
    }

    // Shows the bubble and waits until the X server has it mapped where Qt put it, drawn.
    QWidget* showBubble() {
        ui::Welcome::shared().show();
        QWidget* panel = ui::Welcome::shared().panel();
        EXPECT_NE(panel, nullptr);
        if (!panel)
            return nullptr;
        settle(panel);
        return panel;
    }
    void settle(QWidget* panel) {
        EXPECT_TRUE(test::spinUntil(5, [&] {
            if (!panel->isVisible() || !panel->windowHandle() ||
                !panel->windowHandle()->isExposed())
                return false;
            const auto at = test::desktop->rootPosition(static_cast<uint32_t>(panel->winId()));
            const qreal ratio = panel->devicePixelRatioF();
            return at && QPoint(qRound(at->first / ratio), qRound(at->second / ratio)) ==
                             panel->geometry().topLeft();
        })) << "the bubble is not where Qt put it";
        // Its drawing reaches the X server before the request for a picture.
        panel->repaint();
        test::spinPast(std::chrono::milliseconds(150));
    }
    // Clicks the middle of `widget` as a user would, in the X server's pixels.
    void click(const QWidget* widget, QPoint at = QPoint(-1, -1)) {
        if (at.x() < 0)
            at = widget->rect().center();
        const QPoint global = widget->mapToGlobal(at);
        const qreal ratio = widget->devicePixelRatioF();
        ASSERT_TRUE(
            test::desktop->xdotool("mousemove " + std::to_string(qRound(global.x() * ratio)) + " " +
                                   std::to_string(qRound(global.y() * ratio)) + " click 1"));
    }
    bool key(const std::string& name) { return test::desktop->xdotool("key " + name); }

    // The card in global coordinates.
    static QRect card(const QWidget* panel, const ui::WelcomeView* view) {
        return view->cardRect().translated(view->mapTo(panel, QPoint()) + panel->pos());
    }
    static QRect arrow(const QWidget* panel, const ui::WelcomeView* view) {
        return view->arrowRect().translated(view->mapTo(panel, QPoint()) + panel->pos());
    }

    // The screen shows the card, and around it, beyond its outline, the windows below as they
    // were: no band under the card, no frame. Where a compositor draws the screen, the card's
    // soft shadow falls there too, and nothing darker.
    void expectOnlyTheCardDrawn(QWidget* panel, const ui::WelcomeView* view,
                                const Picture& before) {
        const Picture after = Picture::now();
        const QRect inner = card(panel, view);
        EXPECT_TRUE(near(after.at(inner.center()), ui::Look::surface(ui::Surface::bubble)))
            << "the card is not drawn: " << text(after.at(inner.center()));
        // The outline, grown by two pixels for the antialiased edge.
        const QRegion shape = view->shape().translated(view->mapTo(panel, QPoint()) + panel->pos());
        QRegion grown = shape;
        for (const QPoint d : {QPoint(2, 0), QPoint(-2, 0), QPoint(0, 2), QPoint(0, -2),
                               QPoint(2, 2), QPoint(-2, -2), QPoint(2, -2), QPoint(-2, 2)})
            grown += shape.translated(d);
        const auto covered = [&](const QPoint& p) {
            const QColor now = after.at(p), was = before.at(p);
            return compositing() ? ui::Look::contrast(now, was) > shadowMost : now != was;
        };
        const QRect whole = panel->geometry();
        int changed = 0;
        QRect where;
        for (int y = whole.top(); y <= whole.bottom(); ++y)
            for (int x = whole.left(); x <= whole.right(); ++x) {
                const QPoint p(x, y);
                if (grown.contains(p) || !covered(p))
                    continue;
                ++changed;
                where |= QRect(p, QSize(1, 1));
            }
        EXPECT_EQ(changed, 0) << "the bubble " << text(whole) << " covers the window below beyond "
                              << "its card " << text(inner) << " in " << text(where);
        // The margin under the card in particular: where a black band showed.
        if (view->arrowSide() != Side::below) {
            const QRect band(inner.left() + 14, inner.bottom() + 3, inner.width() - 28,
                             whole.bottom() - inner.bottom() - 2);
            int black = 0;
            for (int y = band.top(); y <= band.bottom(); ++y)
                for (int x = band.left(); x <= band.right(); ++x)
                    black += covered(QPoint(x, y));
            EXPECT_EQ(black, 0) << "a band under the card, " << text(band);
        }
    }
    // The most the card's shadow darkens what lies under it, as a contrast ratio.
    static constexpr double shadowMost = 1.4;

    // The arrow is drawn, at the card's edge towards the icon, with its tip at the icon.
    void expectArrowAtTheIcon(QWidget* panel, const ui::WelcomeView* view, const Picture& before) {
        ASSERT_EQ(view->arrowSide(), expectedSide());
        const QPolygonF triangle =
            view->arrowTriangle().translated(view->mapTo(panel, QPoint()) + panel->pos());
        ASSERT_EQ(triangle.size(), 3);
        const QPointF tip = triangle[1];
        SCOPED_TRACE("bubble " + text(panel->geometry()) + ", icon " + text(icon) + ", available " +
                     text(available()));
        ASSERT_NE(view->arrowSide(), Side::none);
        // Along the card's edge: at the icon's middle, or where the bubble cannot reach that
        // (an icon in the very corner of the screen, beyond the bubble's 8 pt margin), still over
        // the icon.
        const bool across = view->arrowSide() == Side::above || view->arrowSide() == Side::below;
        const QRectF over = icon.toRectF();
        const QRectF window = panel->geometry().toRectF();
        const double along = across ? tip.x() : tip.y();
        const double from = across ? window.left() : window.top();
        const double to = across ? window.right() : window.bottom();
        const double middle = across ? over.center().x() : over.center().y();
        EXPECT_NEAR(along, std::clamp(middle, from + 1, to - 1), 1.5)
            << "from " << from << " to " << to;
        EXPECT_GE(along, (across ? over.left() : over.top()) - 0.5);
        EXPECT_LE(along, (across ? over.right() : over.bottom()) + 0.5);
        // Across it: between the card and the icon, close to the icon.
        const std::map<Side, double> gaps = {{Side::above, tip.y() - over.bottom()},
                                             {Side::below, over.top() - tip.y()},
                                             {Side::left, tip.x() - over.right()},
                                             {Side::right, over.left() - tip.x()}};
        EXPECT_GE(gaps.at(view->arrowSide()), 0) << "the tip lies over the icon";
        EXPECT_LE(gaps.at(view->arrowSide()), 8) << "the tip lies far from the icon";
        // Its middle shows the card's colour on screen.
        const QPoint inside = ((triangle[0] + triangle[1] + triangle[2]) / 3).toPoint();
        const Picture after = Picture::now();
        EXPECT_TRUE(near(after.at(inside), ui::Look::surface(ui::Surface::bubble)))
            << "the arrow is not drawn: " << text(after.at(inside)) << " at " << inside.x() << ","
            << inside.y() << ", before " << text(before.at(inside));
    }

    // A picture of the bubble and the tray around it, for the documentation.
    void keepPicture(QWidget* panel) {
        const char* folder = std::getenv("QUORVEL_SCREENSHOTS");
        if (!folder || !*folder)
            return;
        QRect area = panel->geometry();
        if (withTray())
            area |= icon;
        area = area.adjusted(-48, -48, 48, 48)
                   .intersected(QGuiApplication::primaryScreen()->geometry());
        const QString path = QDir(folder).filePath(QString::fromStdString(
            "welcome-panel-" + trayEdge() + (compositing() ? "-composited" : "") + ".png"));
        EXPECT_TRUE(Picture::now().area(area).save(path)) << path.toStdString();
    }

    test::FakeDrives drives;
    test::FakeEjector ejector{drives};
    test::FakeHolders holders;
    std::unique_ptr<ui::QuorvelApp> app;
    Backdrop backdrop;
    QRect icon;
};

// The arrow at the icon whatever the panel's edge, drawn as soon as the bubble shows (no window
// shape that leaves it out), and nothing but the card and the arrow drawn: without a compositor
// the window takes the card's outline, before and after the hints make it taller.
TEST_F(Bubble, ArrowAtTheIconAndNothingButTheCardDrawn) {
    const Picture before = Picture::now();
    QWidget* panel = showBubble();
    ASSERT_NE(panel, nullptr);
    auto* view = panel->findChild<ui::WelcomeView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->pointing(), withTray());
    EXPECT_EQ(view->arrowSide(), expectedSide());
    EXPECT_TRUE(available().contains(panel->geometry()))
        << "bubble " << text(panel->geometry()) << ", available " << text(available());
    if (withTray()) {
        EXPECT_FALSE(panel->geometry().intersects(icon)) << "the bubble covers the icon";
        expectArrowAtTheIcon(panel, view, before);
    } else {
        // Centred, raised by a sixth of the visible height.
        EXPECT_LE(std::abs(panel->geometry().center().x() - available().center().x()), 1);
    }
    expectOnlyTheCardDrawn(panel, view, before);
    keepPicture(panel);

    if (!withTray())
        return;
    // "Don't see … there?": the hints make the bubble taller; its arrow stays at the icon.
    const QRect small = panel->geometry();
    for (QLabel* link : view->findChildren<QLabel*>("hintsLink"))
        emit link->linkActivated(QStringLiteral("#hints"));
    ASSERT_TRUE(test::spinUntil(5, [&] { return panel->height() > small.height(); }));
    settle(panel);
    EXPECT_TRUE(available().contains(panel->geometry()))
        << "bubble " << text(panel->geometry()) << ", available " << text(available());
    expectArrowAtTheIcon(panel, view, before);
    expectOnlyTheCardDrawn(panel, view, before);
}

// The bubble takes the keyboard focus when it shows, on "Got It": Tab goes round its buttons and
// back, Return presses the focused one. Clicked anywhere, on a text as on the card, it takes the
// focus back; Escape and Ctrl+W close it.
TEST_F(Bubble, TakesTheFocusSoTheKeysReachGotIt) {
    QWidget* panel = showBubble();
    ASSERT_NE(panel, nullptr);
    auto* view = panel->findChild<ui::WelcomeView*>();
    ASSERT_TRUE(test::spinUntil(5, [&] { return QApplication::activeWindow() == panel; }))
        << "it came up without the focus";
    EXPECT_EQ(QApplication::focusWidget(), view->gotItButton());
    // A Tab may move within a control (from link to link of a text) before it leaves it.
    std::vector<QWidget*> visited;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(key("Tab"));
        ASSERT_TRUE(test::runPosted());
        test::spinPast(std::chrono::milliseconds(50));
        visited.push_back(QApplication::focusWidget());
        if (visited.back() == view->gotItButton())
            break;
    }
    std::string order;
    for (const QWidget* w : visited)
        order += describe(w) + " ";
    EXPECT_EQ(visited.back(), view->gotItButton()) << "Tab never came back to Got It: " << order;
    EXPECT_NE(std::find(visited.begin(), visited.end(), view->showMeButton()), visited.end());
    for (QWidget* w : visited)
        EXPECT_EQ(w->window(), panel) << "Tab left the bubble";
    ASSERT_TRUE(key("Return"));
    EXPECT_TRUE(test::spinUntil(5, [] { return ui::Welcome::shared().panel() == nullptr; }))
        << "Return did not press Got It";

    // The user turns to another window, then clicks the bubble's text.
    panel = showBubble();
    ASSERT_TRUE(test::spinUntil(5, [&] { return QApplication::activeWindow() == panel; }));
    view = panel->findChild<ui::WelcomeView*>();
    const QRect away = available().adjusted(20, 20, -20, -20);
    const QPoint corner = panel->geometry().center().x() > available().center().x()
                              ? away.bottomLeft()
                              : away.bottomRight();
    click(&backdrop, backdrop.mapFromGlobal(corner));
    ASSERT_TRUE(test::spinUntil(5, [&] { return QApplication::activeWindow() == &backdrop; }));
    QLabel* words = nullptr;
    for (QLabel* label : view->findChildren<QLabel*>())
        if (label->isVisible() && label->wordWrap() && label->objectName().isEmpty() && !words)
            words = label;
    ASSERT_NE(words, nullptr);
    click(words, QPoint(words->width() / 2, 4));
    ASSERT_TRUE(test::spinUntil(5, [&] { return QApplication::activeWindow() == panel; }))
        << "a click on its text did not give it the focus; active window "
        << describe(QApplication::activeWindow());

    ASSERT_TRUE(key("Return"));
    EXPECT_TRUE(test::spinUntil(5, [] { return ui::Welcome::shared().panel() == nullptr; }));

    for (const char* name : {"Escape", "ctrl+w"}) {
        SCOPED_TRACE(name);
        panel = showBubble();
        ASSERT_TRUE(test::spinUntil(5, [&] { return QApplication::activeWindow() == panel; }));
        ASSERT_TRUE(key(name));
        EXPECT_TRUE(test::spinUntil(5, [] { return ui::Welcome::shared().panel() == nullptr; }));
    }
}

// "Show Me" opens the drive list: under the icon where a tray shows it; where none does, in the
// middle of the screen, with Settings, the action log and Quit in reach.
TEST_F(Bubble, ShowMeOpensTheDriveList) {
    drives.add("sdb", {"Stick"});
    app->model().monitor().refresh();
    QWidget* panel = showBubble();
    ASSERT_NE(panel, nullptr);
    auto* view = panel->findChild<ui::WelcomeView*>();
    EXPECT_TRUE(view->showMeButton()->isVisible()) << "no way forward";
    EXPECT_FALSE(view->openSettingsButton()->isVisible()) << "a button that opens nothing";
    EXPECT_TRUE(view->gotItButton()->isVisible());
    click(view->showMeButton());
    ASSERT_TRUE(test::spinUntil(5, [&] { return app->extra().isOpen(); }));
    EXPECT_TRUE(test::spinUntil(5, [] { return ui::Welcome::shared().panel() == nullptr; }));
    QWidget* popup = app->extra().window();
    ASSERT_TRUE(test::spinUntil(5,
                                [&] {
                                    return popup->windowHandle() &&
                                           popup->windowHandle()->isExposed() &&
                                           available().contains(popup->frameGeometry());
                                }))
        << "popup " << text(popup->frameGeometry()) << ", available " << text(available());
    if (withTray()) {
        EXPECT_FALSE(popup->frameGeometry().intersects(icon)) << "the popup covers the icon";
    } else {
        const QPoint off = popup->frameGeometry().center() - available().center();
        EXPECT_LE(std::abs(off.x()), 1) << text(popup->frameGeometry());
        EXPECT_LE(std::abs(off.y()), 1) << text(popup->frameGeometry());
    }
    auto* list = popup->findChild<ui::DriveListView*>();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->rows().size(), 1u);
    for (const QWidget* button : {static_cast<QWidget*>(list->settingsButton()),
                                  static_cast<QWidget*>(list->actionLogButton()),
                                  static_cast<QWidget*>(list->quitButton())})
        EXPECT_TRUE(button->isVisible() && button->isEnabled());
    click(list->settingsButton());
    EXPECT_TRUE(test::spinUntil(5, [] { return ui::SettingsWindow::window() != nullptr; }))
        << "Settings… did nothing";
}

} // namespace
} // namespace quorvel
