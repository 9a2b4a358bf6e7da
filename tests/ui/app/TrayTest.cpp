/*
 * Tests where the tray popup opens. Two tests feed fixed icon, pointer and screen geometry to
 * MenuBarExtra::origin and MenuBarExtra::fit and check each exact placement, and that the result
 * stays inside the available area without covering the icon. A third test starts the whole app on
 * the test desktop as root with a real drive. It clicks the tray icon through the X server, checks
 * that the popup opens frameless under the icon and lists the drive, then clicks elsewhere and
 * waits for it to close.
 */
#include "App/UI/MenuBarExtra.h"
#include "App/UI/QuorvelApp.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/app/DesktopMain.h"
#include "tests/ui/app/TrayClick.h"
#include "tests/ui/support/TrayIconPlace.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWidget>
#include <gtest/gtest.h>
#include <unistd.h>

namespace quorvel {
namespace {

using ui::MenuBarExtra;

TEST(MenuBarExtra, PopupOpensUnderTheIconOrThePointerInsideTheAvailableArea) {
    const QRect screen(0, 24, 1024, 744); // a panel of 24 px at the top
    const QSize size(300, 200);
    struct Case {
        const char* name;
        QRect icon;
        QPoint pointer;
        QPoint expected;
    };
    // The expected origins keep a 4 px gap from the icon or pointer and are clamped to the
    // available area. For example, icon (500,1,22,22) has Qt centre x 510, so x is 510 - 150 =
    // 360; its bottom edge ends at 23, so y is 27. The bottom panel icon at y 745 gives 745 - 4 -
    // 200 = 541. Pointer (600,10) gives 10 + 4 = 14, clamped up to 24. Pointer y 700 has no room
    // below (704 + 200 > 768), so the popup goes above at 700 - 4 - 200 = 496.
    const Case cases[] = {
        {"centred under the icon", QRect(500, 1, 22, 22), {0, 0}, {360, 27}},
        {"icon at the right edge", QRect(1000, 1, 22, 22), {0, 0}, {724, 27}},
        {"icon at the left edge", QRect(2, 1, 22, 22), {0, 0}, {0, 27}},
        {"icon in a bottom panel", QRect(500, 745, 22, 22), {0, 0}, {360, 541}},
        {"no geometry: at the pointer", QRect(), {600, 10}, {450, 24}},
        {"no geometry, pointer low", QRect(), {600, 700}, {450, 496}},
        {"no geometry, pointer in a corner", QRect(), {1023, 767}, {724, 563}},
    };
    for (const auto& c : cases) {
        const QPoint got = MenuBarExtra::origin(c.icon, c.pointer, size, screen);
        EXPECT_EQ(got, c.expected) << c.name << ": got " << got.x() << "," << got.y();
        // Whatever the case, the whole popup must lie inside the available area.
        EXPECT_TRUE(screen.contains(QRect(got, size))) << c.name;
    }
    // Taller than the room: it keeps to the icon's side without covering the icon, and gets the
    // room there as its height (its rows scroll); wider than the screen: its left edge stays on.
    const struct {
        const char* name;
        QRect icon;
        QSize size;
        MenuBarExtra::Fit expected;
    } tall[] = {
        {"top panel", QRect(500, 1, 22, 22), QSize(300, 2000), {{360, 27}, 741}},
        {"bottom panel", QRect(500, 745, 22, 22), QSize(300, 2000), {{360, 24}, 717}},
        {"wider than the screen", QRect(500, 1, 22, 22), QSize(2000, 200), {{0, 27}, 741}},
    };
    for (const auto& c : tall) {
        // An empty pointer is passed because every case here has icon geometry.
        const auto got = MenuBarExtra::fit(c.icon, {}, c.size, screen);
        EXPECT_EQ(got, c.expected) << c.name << ": got " << got.origin.x() << "," << got.origin.y()
                                   << " max " << got.maxHeight;
        // The popup box is checked at the height it is granted, not the height it asked for.
        EXPECT_FALSE(QRect(got.origin, QSize(c.size.width(), got.maxHeight)).intersects(c.icon))
            << c.name;
    }
}

TEST(MenuBarExtra, BesideAnIconInASidePanel) {
    // Panels of 28 px at the left and at the right of a 1280×800 screen.
    const QRect leftAvailable(28, 0, 1252, 800), rightAvailable(0, 0, 1252, 800);
    const struct {
        const char* name;
        QRect icon;
        QRect available;
        QSize size;
        MenuBarExtra::Fit expected;
    } cases[] = {
        {"left panel, icon at the top",
         QRect(2, 4, 24, 24),
         leftAvailable,
         QSize(300, 200),
         {{30, 4}, 800}},
        {"left panel, icon low: level with it as far as the screen allows",
         QRect(2, 700, 24, 24),
         leftAvailable,
         QSize(300, 200),
         {{30, 600}, 800}},
        {"right panel",
         QRect(1254, 300, 24, 24),
         rightAvailable,
         QSize(300, 200),
         {{950, 300}, 800}},
        {"left panel, taller than the screen",
         QRect(2, 300, 24, 24),
         leftAvailable,
         QSize(300, 2000),
         {{30, 0}, 800}},
        // A panel that reserves no room: the icon lies inside the available area.
        {"left panel without a strut",
         QRect(2, 300, 24, 24),
         QRect(0, 0, 1280, 800),
         QSize(300, 200),
         {{30, 300}, 800}},
    };
    for (const auto& c : cases) {
        const auto got = MenuBarExtra::fit(c.icon, {}, c.size, c.available);
        EXPECT_EQ(got, c.expected) << c.name << ": got " << got.origin.x() << "," << got.origin.y()
                                   << " max " << got.maxHeight;
        EXPECT_FALSE(QRect(got.origin, QSize(c.size.width(), got.maxHeight)).intersects(c.icon))
            << c.name;
    }
}

// Every text the popup shows, however deep.
QStringList textsOf(const QWidget* root) {
    // A widget can appear more than once, for instance a button by its text and again by its
    // accessible name; callers only search the joined result. isVisible is false when any ancestor
    // is hidden.
    QStringList texts;
    for (const auto* label : root->findChildren<QLabel*>())
        if (label->isVisible())
            texts << label->text();
    for (const auto* button : root->findChildren<QAbstractButton*>())
        if (button->isVisible())
            texts << button->text();
    for (const auto* widget : root->findChildren<QWidget*>())
        if (widget->isVisible() && !widget->accessibleName().isEmpty())
            texts << widget->accessibleName();
    return texts;
}

TEST(Tray, ClickOnTheIconOpensTheDriveListUnderItShowingARealDrive) {
    QUORVEL_REQUIRE_DESKTOP();
    QUORVEL_REQUIRE_ROOT();
    // The pid keeps the label unique between runs that share the machine, and the modulo keeps it
    // to at most five digits after the prefix.
    const std::string label = "APPT" + std::to_string(::getpid() % 100000);
    auto drive = test::makeDrive({label});
    ASSERT_TRUE(drive);
    test::TempDir config;
    // The app reads and writes its settings in a temporary folder, not the user's.
    test::ScopedEnv configHome("XDG_CONFIG_HOME", config.path());

    ui::QuorvelApp app;
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    QSystemTrayIcon* tray = app.extra().trayIcon();
    const QRect icon = test::settledTrayIcon(*tray);
    ASSERT_FALSE(icon.isEmpty()) << "the tray never showed the icon";

    // clickTrayIcon waits until the X server has the icon's own window at the click point, then
    // clicks in server pixels.
    ASSERT_TRUE(test::clickTrayIcon(*test::desktop, icon));
    ASSERT_TRUE(test::spinUntil(5, [&] { return app.extra().isOpen(); }));
    const QWidget* window = app.extra().window();
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    // The window takes the place it asked for once the X server has confirmed it.
    QRect frame;
    EXPECT_TRUE(test::spinUntil(5,
                                [&] {
                                    frame = window->frameGeometry();
                                    // Below the icon is the expected side because the test
                                    // desktop's tray is at the top unless QUORVEL_TEST_TRAY_EDGE
                                    // says otherwise.
                                    return frame.top() > icon.bottom();
                                }))
        << "the popup covers the icon: frame top " << frame.top() << ", icon bottom "
        << icon.bottom();
    EXPECT_LE(frame.left(), icon.center().x());
    // The frame, not just the client area, must stay within the screen's available area.
    EXPECT_TRUE(QGuiApplication::primaryScreen()->availableGeometry().contains(frame));

    const QString name = QString::fromStdString(label);
    // The drive may be listed after the popup first shows, so the texts are polled; on failure the
    // message shows everything that was visible.
    EXPECT_TRUE(test::spinUntil(5, [&] { return textsOf(window).join('\n').contains(name); }))
        << "shown: " << textsOf(window).join(" | ").toStdString();

    // A click anywhere else closes it; the app keeps running with no window.
    ASSERT_TRUE(test::desktop->xdotool("mousemove 200 600 click 1"));
    // Closing happens asynchronously after the click, so it is polled.
    EXPECT_TRUE(test::spinUntil(5, [&] { return !app.extra().isOpen(); }));
}

} // namespace
} // namespace quorvel
