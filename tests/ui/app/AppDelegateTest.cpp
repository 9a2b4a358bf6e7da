/*
 * Checks, with a real drive and a real X server, that the app's delegate ties the global
 * Ctrl+Alt+E key to ejecting drives and registers it only while the preference enables it. The
 * model gets a volume monitor built over OwnVolumes with the test's own /media folder, a helper
 * reported off, a silent log and a notifier that records titles, so the eject is seen both in the
 * drive's mount state and in the notice it posts.
 */
#include "App/Desktop/HotKey.h"
#include "App/Model/Notifying.h"
#include "App/Model/QtMainExecutor.h"
#include "App/UI/QuorvelApp.h"
#include "Core/Preferences.h"
#include "Core/VolumeMonitor.h"
#include "Platform/LinuxDiskSession.h"
#include "tests/support/OwnVolumes.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/app/DesktopMain.h"
#include "tests/ui/app/EventLoop.h"

#include <QLabel>
#include <gtest/gtest.h>
#include <unistd.h>

namespace quorvel {
namespace {

// Keeps every posted title in order for the test to compare; the second argument is ignored.
class RecordingNotifier final : public Notifying {
public:
    std::vector<std::string> titles;
    void setUp() override {}
    void post(const std::string& title, const std::optional<std::string>&) override {
        titles.push_back(title);
    }
};

// Launch on a real X server: Ctrl+Alt+E ejects a real drive through the app's model, and only
// while the settings switch it on.
TEST(AppDelegate, LaunchPointsTheHotKeyAtEjectAllAndFollowsTheSetting) {
    QUORVEL_REQUIRE_DESKTOP();
    QUORVEL_REQUIRE_ROOT();
    // The drive's label and mount folder carry this prefix: pid 123456 gives "APPK23456".
    const std::string prefix = "APPK" + std::to_string(::getpid() % 100000);
    auto drive = test::makeDrive({prefix});
    ASSERT_TRUE(drive);

    AppModel::Services services;
    auto session = std::make_shared<LinuxDiskSession>();
    services.monitor =
        VolumeMonitor::create(std::make_shared<test::OwnVolumes>(session, "/media/" + prefix),
                              session, std::make_shared<QtMainExecutor>());
    services.helper.state = [] { return HelperConnection::State::off; };
    services.log = [](const std::string&) {};
    auto notifier = std::make_shared<RecordingNotifier>();
    services.notifier = notifier;
    ui::QuorvelApp app(std::move(services), [](AppModel&) { return new QLabel; });
    ASSERT_EQ(app.model().monitor().volumes().size(), 1u);

    // A user past onboarding, so launch opens no window here.
    Preferences::shared().setOnboardingDone(true);
    Preferences::shared().store().setBool("welcomeShown", true);
    Preferences::shared().setHotKeyEnabled(false);
    app.delegate().applicationDidFinishLaunching();
    // With the switch off, launch does not even try to grab the key.
    EXPECT_FALSE(HotKey::shared().attempted());
    EXPECT_FALSE(HotKey::shared().registered());
    ASSERT_TRUE(test::desktop->xdotool("key ctrl+alt+e"));
    test::spinFor(1);
    EXPECT_TRUE(drive->isMounted()) << "a hot key switched off ejected the drive";

    // The settings window's switch.
    Preferences::shared().setHotKeyEnabled(true);
    // apply(true) is what the settings switch calls; the grab must succeed on this X server before
    // the key is sent.
    HotKey::shared().apply(true);
    ASSERT_TRUE(HotKey::shared().registered());
    ASSERT_TRUE(test::desktop->xdotool("key ctrl+alt+e"));
    EXPECT_TRUE(test::spinUntil(30, [&] { return !drive->isMounted(); }));
    EXPECT_TRUE(test::spinUntil(10, [&] { return !notifier->titles.empty(); }));
    EXPECT_EQ(notifier->titles, std::vector<std::string>{"“" + prefix + "” is safe to unplug"});
    // HotKey is shared across tests, so the key is let go here.
    HotKey::shared().apply(false);
}

} // namespace
} // namespace quorvel
