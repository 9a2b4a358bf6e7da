// First-run onboarding: when it shows, what closing it records, and "Done" with the login item.
#include "App/UI/Onboarding.h"

#include "App/Desktop/LoginItem.h"
#include "App/UI/HostedWindow.h"
#include "App/UI/OnboardingView.h"
#include "App/UI/SettingsWindow.h"
#include "App/UI/Welcome.h"
#include "tests/ui/settings/SettingsTestSupport.h"

#include <QCheckBox>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

using namespace quorvel;
using namespace quorvel::test;
using namespace quorvel::ui;
namespace fs = std::filesystem;
using State = HelperConnection::State;

namespace {

// Each test starts from a fresh private home and short delays, and leaves no onboarding, settings
// window or bubble open for the next.
class OnboardingTest : public ::testing::Test {
protected:
    void SetUp() override {
        PrivateHome::reset();
        // Short delays keep the tests quick while still letting them check that nothing appears
        // before its delay has passed.
        Onboarding::setTimings({launch, welcome});
        Welcome::shared().setTimings({firstLaunch});
    }
    // Closes any window a test left open and dismisses the bubble, then runs posted events so that
    // the closing finishes before the next test.
    void TearDown() override {
        Onboarding::setTimings({});
        Welcome::shared().setTimings({});
        for (HostedWindow* host : {Onboarding::window(), SettingsWindow::window()})
            if (host)
                host->closeWindow();
        Welcome::shared().dismiss();
        runPosted();
    }
    // Reads the whole login entry file. If it is missing, the stream fails and the result is an
    // empty string.
    std::string entryText() {
        std::ifstream in(LoginItem::entryPath());
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Milliseconds: the onboarding appears 80 after launch, and the welcome bubble follows it with
    // its own short delays.
    static constexpr std::chrono::milliseconds launch{80}, welcome{40}, firstLaunch{60};
    FakeHelper helper;
    FakeDrives drives;
};

} // namespace

TEST_F(OnboardingTest, FirstLaunchOpensItAndAnyCloseMarksItDone) {
    auto model = makeModel(helper, drives.session);
    // showIfNeeded only schedules the window, so right after the call there is none.
    Onboarding::showIfNeeded(*model);
    EXPECT_EQ(Onboarding::window(), nullptr) << "not before its delay";
    ASSERT_TRUE(spinUntil(3, [] { return Onboarding::window() != nullptr; }));
    QWidget* window = Onboarding::window()->window();
    EXPECT_EQ(window->windowTitle(), "Welcome to Quorvel");
    EXPECT_EQ(window->width(), 520);
    const QPoint offCentre = window->frameGeometry().center() -
                             QGuiApplication::primaryScreen()->availableGeometry().center();
    // The window's centre must lie within 4 pixels (x plus y) of the centre of the screen's
    // available area.
    EXPECT_LE(offCentre.manhattanLength(), 4) << "centred";

    // The window's own close button, not "Done".
    window->close();
    EXPECT_EQ(Onboarding::window(), nullptr);
    EXPECT_TRUE(Preferences::shared().onboardingDone());
    EXPECT_TRUE(Preferences::shared().welcomeShown());
    EXPECT_FALSE(LoginItem::isEnabled()) << "only \"Done\" deals with the login item";
    // The bubble is not shown at once; it appears once its delay has passed.
    EXPECT_EQ(Welcome::shared().panel(), nullptr) << "the bubble follows after its delay";
    ASSERT_TRUE(spinUntil(2, [] { return Welcome::shared().panel() != nullptr; }));

    // Done once: the next launch offers no onboarding, and the bubble was shown already.
    Welcome::shared().dismiss();
    Onboarding::showIfNeeded(*model);
    // Spins for 4 × (80 + 60) = 560 ms, well past both delays, to show that neither window comes
    // back.
    ASSERT_TRUE(spinPast(4 * (launch + firstLaunch)));
    EXPECT_EQ(Onboarding::window(), nullptr);
    EXPECT_EQ(Welcome::shared().panel(), nullptr);
}

TEST_F(OnboardingTest, DoneSwitchesTheLoginItemOnlyWhenTheToggleDiffers) {
    struct Case {
        const char* name;
        bool registered; // the login item before
        bool toggle;
        bool registeredAfter;
        // Whether "Done" replaced the entry: a rewritten entry no longer contains the marker path.
        bool rewritten;
    };
    const Case cases[] = {
        {"first run, toggle left on", false, true, true, true},
        {"already registered, toggle on", true, true, true, false},
        {"not registered, toggle off", false, false, false, false},
        {"registered, toggle turned off", true, false, false, true},
    };
    auto model = makeModel(helper, drives.session);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateHome::reset();
        // An entry written with this path lets the test tell whether "Done" left the entry alone
        // or wrote a new one.
        const std::string marker = "/opt/marker/Quorvel"; // an entry "Done" must not rewrite
        if (c.registered) {
            ASSERT_FALSE(LoginItem::set(true, marker).has_value());
        }
        // The entry's text before "Done", empty when no entry exists.
        const std::string before = entryText();
        int done = 0;
        OnboardingView view(*model, [&] { ++done; });
        EXPECT_TRUE(view.loginToggle()->isChecked()) << "on at first";
        view.loginToggle()->setChecked(c.toggle);
        view.doneButton()->click();
        EXPECT_EQ(done, 1);
        EXPECT_EQ(LoginItem::isEnabled(), c.registeredAfter);
        // When the toggle agrees with the registration, the entry is kept byte for byte.
        if (c.registeredAfter && !c.rewritten) {
            EXPECT_EQ(entryText(), before);
        }
        // When the toggle turns registration on, the entry is written anew and the marker path is
        // gone.
        if (c.registeredAfter && c.rewritten) {
            EXPECT_EQ(entryText().find(marker), std::string::npos);
        }
    }
}

// Closed without "Done": onboarding is done and the bubble follows, but the login item stays as
// it was, whatever the check box says.
TEST_F(OnboardingTest, ACloseWithoutDoneLeavesTheLoginItemAlone) {
    auto model = makeModel(helper, drives.session);
    // The two ways of closing without "Done": the title bar's close and the Escape key.
    const std::function<void(QWidget*)> ways[] = {
        [](QWidget* window) { window->close(); }, // the title bar's close button
        [](QWidget* window) { QTest::keyClick(window, Qt::Key_Escape); },
    };
    for (size_t way = 0; way < std::size(ways); ++way) {
        for (const bool registered : {false, true}) {
            SCOPED_TRACE("way " + std::to_string(way) +
                         (registered ? ", registered" : ", not registered"));
            // A fresh home for each pairing, so one iteration's login entry and preferences cannot
            // carry over to the next.
            PrivateHome::reset();
            const std::string marker = "/opt/marker/Quorvel"; // an entry nothing may rewrite
            if (registered) {
                ASSERT_FALSE(LoginItem::set(true, marker).has_value());
            }
            const std::string before = entryText();
            Onboarding::show(*model);
            ASSERT_NE(Onboarding::window(), nullptr);
            QWidget* window = Onboarding::window()->window();
            auto* view = qobject_cast<OnboardingView*>(window);
            ASSERT_NE(view, nullptr);
            // The box says the opposite of the login item, so that obeying it would be a change.
            view->loginToggle()->setChecked(!registered);
            // The window must be active before Escape is sent, or the key would go elsewhere.
            window->activateWindow();
            ASSERT_TRUE(spinUntil(3, [&] { return QApplication::activeWindow() == window; }));
            ways[way](window);
            ASSERT_TRUE(spinUntil(3, [] { return Onboarding::window() == nullptr; }));
            EXPECT_TRUE(Preferences::shared().onboardingDone());
            EXPECT_TRUE(Preferences::shared().welcomeShown());
            // The login item is whatever it was before, despite the box saying the opposite.
            EXPECT_EQ(LoginItem::isEnabled(), registered);
            EXPECT_EQ(entryText(), before);
            // Dismissed at the end of each iteration so that the next one can see its own bubble
            // appear.
            ASSERT_TRUE(spinUntil(2, [] { return Welcome::shared().panel() != nullptr; }));
            Welcome::shared().dismiss();
        }
    }
}

TEST_F(OnboardingTest, TheStepsScrollOnlyWhenTheWindowIsShorterThanThem) {
    auto model = makeModel(helper, drives.session);
    OnboardingView view(*model);
    view.resize(view.sizeHint());
    view.show();
    QCoreApplication::processEvents();
    auto* steps = view.findChild<QScrollArea*>("steps");
    ASSERT_NE(steps, nullptr);
    // At its own size the steps fit with no blank below them and no scroll bar.
    const int spare = steps->viewport()->height() -
                      steps->widget()->layout()->totalHeightForWidth(steps->viewport()->width());
    EXPECT_GE(spare, 0);
    EXPECT_LE(spare, 4);
    EXPECT_FALSE(steps->verticalScrollBar()->isVisible());
    // Shorter: the steps scroll, "Done" stays in view.
    view.setFixedSize(OnboardingView::width, view.height() - 150);
    QCoreApplication::processEvents();
    EXPECT_TRUE(steps->verticalScrollBar()->isVisible());
    EXPECT_TRUE(view.rect().contains(
        QRect(view.doneButton()->mapTo(&view, QPoint()), view.doneButton()->size())));
}

TEST_F(OnboardingTest, SettingsOpensBesideOnboardingOnce) {
    auto model = makeModel(helper, drives.session);
    Onboarding::show(*model);
    ASSERT_NE(Onboarding::window(), nullptr);
    auto* view = qobject_cast<OnboardingView*>(Onboarding::window()->window());
    ASSERT_NE(view, nullptr);
    view->settingsButton()->click();
    HostedWindow* settings = SettingsWindow::window();
    ASSERT_NE(settings, nullptr);
    QWidget* first = settings->window();
    view->settingsButton()->click();
    // A second click keeps the same settings host and the same window rather than opening another.
    EXPECT_EQ(SettingsWindow::window(), settings);
    EXPECT_EQ(settings->window(), first);
    EXPECT_NE(Onboarding::window(), nullptr) << "onboarding stays open";

    // "Done" closes the onboarding window through the same close handler.
    view->doneButton()->click();
    EXPECT_EQ(Onboarding::window(), nullptr);
    EXPECT_TRUE(Preferences::shared().onboardingDone());
    // Closing onboarding leaves the settings window open.
    EXPECT_NE(SettingsWindow::window(), nullptr);
}
