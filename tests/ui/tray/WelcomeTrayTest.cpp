// The welcome bubble on a real X server: centred with the hints while no tray host runs, then,
// with trayer as the tray host, right under the real tray icon with its arrow at the icon.
#include "App/UI/Look.h"
#include "App/UI/StatusIcon.h"
#include "App/UI/Welcome.h"
#include "App/UI/WelcomeView.h"
#include "tests/support/EventLoop.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/support/TrayIconPlace.h"

#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorvel;
using namespace quorvel::ui;
using test::HeldProcess;
using test::spinFor;
using test::spinUntil;
namespace fs = std::filesystem;

namespace {

// Displays set aside for these tests.
constexpr int firstDisplay = 150, lastDisplay = 169;

// An X server, a private session bus and (later) a tray host, all ended by the destructor.
struct Desktop {
    std::unique_ptr<HeldProcess> xvfb, trayer;
    std::unique_ptr<test::SessionBus> bus;
    std::string display;
    std::string screenshots = "/tmp";

    ~Desktop() {
        // Asked to end first, so the X server removes its lock and socket.
        for (auto* process : {&trayer, &xvfb})
            if (*process) {
                ::kill((*process)->pid(), SIGTERM);
                (*process)->waitGone(5);
                process->reset();
            }
        bus.reset();
    }

    bool start() {
        for (int n = firstDisplay; n <= lastDisplay && !xvfb; ++n) {
            if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock") ||
                fs::exists("/tmp/.X11-unix/X" + std::to_string(n)))
                continue;
            display = ":" + std::to_string(n);
            xvfb = HeldProcess::spawn({"/usr/bin/Xvfb",
                                       {display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                                       std::nullopt,
                                       false});
            if (!xvfb ||
                !test::waitFor(10,
                               [&] {
                                   return fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
                                          !xvfb->alive();
                               }) ||
                !xvfb->alive())
                xvfb.reset();
        }
        if (!xvfb)
            return false;
        setenv("DISPLAY", display.c_str(), 1);
        // A bus of our own: no StatusNotifier watcher, so Qt uses the XEmbed tray.
        std::string why;
        bus = test::SessionBus::start(&why);
        if (!bus) {
            std::cerr << "[tray] " << why << '\n';
            return false;
        }
        setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        return true;
    }
    bool startTray() {
        trayer = HeldProcess::spawn({"/usr/bin/trayer",
                                     {"--edge", "top", "--align", "center", "--widthtype", "pixel",
                                      "--width", "120", "--height", "28", "--SetDockType", "true",
                                      "--SetPartialStrut", "true", "--expand", "false"},
                                     std::nullopt,
                                     false});
        return trayer != nullptr;
    }
    void screenshot(const std::string& name) {
        test::run(
            {"/usr/bin/import", "-display", display, "-window", "root", screenshots + "/" + name});
    }
};

Desktop* desktop = nullptr;

class WelcomeTray : public ::testing::Test {
protected:
    void SetUp() override {
        if (!desktop)
            GTEST_SKIP() << "no X server could be started on the test displays";
    }
    void TearDown() override {
        if (desktop)
            Welcome::shared().close();
    }
};

} // namespace

// Runs first: no tray host yet.
TEST_F(WelcomeTray, WithoutATrayHostCentredWithTheHints) {
    QSystemTrayIcon icon(Look::trayGlyph(Qt::black, 22));
    icon.show();
    StatusIcon::setTrayIcon(&icon);
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    Welcome::shared().show();
    QWidget* panel = Welcome::shared().panel();
    ASSERT_NE(panel, nullptr);
    auto* view = panel->findChild<WelcomeView*>();
    EXPECT_FALSE(view->pointing());
    EXPECT_EQ(view->arrowSide(), WelcomeView::ArrowSide::none);
    EXPECT_TRUE(view->findChild<QWidget*>("hints")->isVisible());
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE(std::abs(panel->geometry().center().x() - screen.center().x()), 1);
    spinFor(0.3); // for the picture only
    desktop->screenshot("quorvel-welcome-no-tray.png");
    StatusIcon::setTrayIcon(nullptr);
}

TEST_F(WelcomeTray, UnderTheRealTrayIconWithItsArrowAtTheIcon) {
    ASSERT_TRUE(desktop->startTray());
    ASSERT_TRUE(spinUntil(10, [] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    QSystemTrayIcon icon(Look::trayGlyph(Qt::black, 22));
    icon.show();
    StatusIcon::setTrayIcon(&icon);
    const QRect where = test::settledTrayIcon(icon);
    ASSERT_FALSE(where.isEmpty()) << "the tray never showed the icon";
    ASSERT_EQ(StatusIcon::locate().kind, StatusIcon::Placement::Kind::shown);

    Welcome::shared().show();
    QWidget* panel = Welcome::shared().panel();
    ASSERT_NE(panel, nullptr);
    auto* view = panel->findChild<WelcomeView*>();
    EXPECT_TRUE(view->pointing());
    EXPECT_EQ(view->arrowSide(), WelcomeView::ArrowSide::above);
    // Under the icon once the X server has confirmed the place it asked for.
    QRect bubble;
    EXPECT_TRUE(spinUntil(5,
                          [&] {
                              bubble = panel->geometry();
                              return panel->isVisible() &&
                                     bubble.y() == where.y() + where.height() + 2;
                          }))
        << "bubble top " << bubble.y() << ", icon bottom " << where.bottom();
    ASSERT_TRUE(view->arrowX().has_value());
    const double tip = bubble.x() + 10 + *view->arrowX();
    EXPECT_NEAR(tip, where.x() + where.width() / 2.0, 1.0);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_LE(bubble.right(), screen.right() - 8 + 1);
    desktop->screenshot("quorvel-welcome-tray.png");

    // "Show Me" does what a click on the icon does.
    bool activated = false;
    QObject::connect(&icon, &QSystemTrayIcon::activated,
                     [&](QSystemTrayIcon::ActivationReason) { activated = true; });
    for (QPushButton* button : view->findChildren<QPushButton*>())
        if (button->text() == "Show Me")
            button->click();
    EXPECT_TRUE(activated);
    EXPECT_EQ(Welcome::shared().panel(), nullptr);
    StatusIcon::setTrayIcon(nullptr);
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    Desktop here;
    if (const char* folder = std::getenv("QUORVEL_SCREENSHOTS"))
        here.screenshots = folder;
    if (!here.start()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        return RUN_ALL_TESTS(); // every test skips
    }
    desktop = &here;
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    Look::setAppearance(Appearance::light);
    return RUN_ALL_TESTS();
}
