// The settings window and its three tabs, offscreen.
#include "App/Desktop/HotKey.h"
#include "App/Desktop/LoginItem.h"
#include "App/UI/AppRules.h"
#include "App/UI/DriveSettings.h"
#include "App/UI/FullAccessStatus.h"
#include "App/UI/FullAccessTexts.h"
#include "App/UI/GeneralSettings.h"
#include "App/UI/HostedWindow.h"
#include "App/UI/PlatformTerms.h"
#include "App/UI/SettingsView.h"
#include "App/UI/SettingsWindow.h"
#include "tests/ui/settings/SettingsTestSupport.h"

#include <QCheckBox>
#include <QPushButton>
#include <QTabWidget>
#include <condition_variable>
#include <gmock/gmock.h>
#include <mutex>

using namespace quorvel;
using namespace quorvel::test;
using namespace quorvel::ui;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
namespace fs = std::filesystem;
using State = HelperConnection::State;

// Registering PrivateHome at static initialisation sets the XDG config and state folders before
// any test can read the shared settings; gtest takes ownership of the environment object.
static ::testing::Environment* const home = ::testing::AddGlobalTestEnvironment(new PrivateHome);

namespace {

class SettingsTest : public ::testing::Test {
protected:
    // Wipes and recreates the private config folder, so each test starts with no stored settings
    // and no login item.
    void SetUp() override { PrivateHome::reset(); }
    // Closes any settings window a test left open, then runs posted work so the close finishes
    // inside this test rather than the next one.
    void TearDown() override {
        if (HostedWindow* window = SettingsWindow::window())
            window->closeWindow();
        runPosted();
    }
    // FakeHelper hands the model lambdas that read `state` when called, so a test can change
    // `state` after makeModel and have a refresh see it.
    FakeHelper helper;
    FakeDrives drives;
};

// Returns the first button under `root` with exactly this text that is visible relative to `root`,
// or null; hidden buttons never match, so a null result means no such button is on show.
QPushButton* buttonNamed(QWidget* root, const QString& text) {
    for (QPushButton* button : root->findChildren<QPushButton*>())
        if (button->text() == text && button->isVisibleTo(root))
            return button;
    return nullptr;
}

} // namespace

// Only one settings window exists at a time: show() on an open window reuses it, and after
// closing, show() builds a new view.
TEST_F(SettingsTest, OneWindowBroughtForwardAndRebuiltAfterClosing) {
    auto model = makeModel(helper, drives.session);
    SettingsWindow::show(*model, SettingsView::Tab::general);
    HostedWindow* host = SettingsWindow::window();
    ASSERT_NE(host, nullptr);
    QWidget* first = host->window();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->windowTitle(), "Quorvel Settings");
    EXPECT_EQ(first->size(), QSize(500, 420));
    auto* view = qobject_cast<SettingsView*>(first);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->selection(), SettingsView::Tab::general);
    EXPECT_EQ(view->tabs()->tabText(0), "General");
    EXPECT_EQ(view->tabs()->tabText(1), "Drives");
    EXPECT_EQ(view->tabs()->tabText(2), "Apps");

    // Opened again on another tab: the same window, still on the tab the user picked.
    view->setSelection(SettingsView::Tab::apps);
    // The tab passed to show() applies only when a window is built; here the user's earlier pick
    // of Apps must survive.
    SettingsWindow::show(*model, SettingsView::Tab::drives);
    EXPECT_EQ(SettingsWindow::window(), host);
    EXPECT_EQ(host->window(), first);
    EXPECT_EQ(view->selection(), SettingsView::Tab::apps);

    // window() must be null right after closeWindow(), before posted events run; the later show()
    // then needs those events handled first.
    host->closeWindow();
    EXPECT_EQ(SettingsWindow::window(), nullptr);
    ASSERT_TRUE(runPosted());
    SettingsWindow::show(*model, SettingsView::Tab::general);
    ASSERT_NE(SettingsWindow::window(), nullptr);
    auto* fresh = qobject_cast<SettingsView*>(SettingsWindow::window()->window());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->selection(), SettingsView::Tab::general);
}

TEST_F(SettingsTest, HotKeySubtitleFollowsARefusedGrab) {
    auto model = makeModel(helper, drives.session);
    // The raw pointer lets the test change the scripted answer after HotKey has taken ownership;
    // it stays valid while `hotKey` lives.
    auto* backend = new ScriptedHotKey;
    HotKey hotKey{std::unique_ptr<HotKeyBackend>(backend)};
    hotKey.apply(true); // as at launch: the key was free
    GeneralSettings general(*model, hotKey);
    const QString works = "Works from any app. Drives that are in use are explained, never forced.";
    EXPECT_TRUE(general.hotKeyToggle()->isChecked()); // a fresh user has it on
    EXPECT_EQ(general.hotKeySubtitle(), works);

    // Another program holds the key now: turning it off and on again shows the refusal, and
    // the preference still records the user's choice.
    backend->answer = HotKeyBackend::Grab::refused;
    // Turning the toggle off stores false and leaves no grab attempted, so the normal subtitle
    // shows even though the key is now taken.
    general.hotKeyToggle()->setChecked(false);
    EXPECT_FALSE(Preferences::shared().hotKeyEnabled());
    EXPECT_FALSE(hotKey.attempted());
    EXPECT_EQ(general.hotKeySubtitle(), works);
    // Turning it back on makes a grab that the backend refuses; the subtitle then names the key,
    // while the preference still records on.
    general.hotKeyToggle()->setChecked(true);
    EXPECT_TRUE(Preferences::shared().hotKeyEnabled());
    EXPECT_EQ(general.hotKeySubtitle(),
              "Another app is already using Ctrl+Alt+E, so this shortcut can't work right now.");
    EXPECT_THAT(visibleTexts(&general), Contains("Eject All with Ctrl+Alt+E"));

    // The other program let go: the retry when settings open gets the key, and the note follows.
    backend->answer = HotKeyBackend::Grab::registered;
    // With the backend now answering registered, retrying the refused grab succeeds and the
    // visible note goes back to the normal text.
    hotKey.retryRefused();
    EXPECT_TRUE(hotKey.registered());
    EXPECT_THAT(visibleTexts(&general), Contains(works));

    // Off again: the key is released and the subtitle returns.
    const int releases = backend->releases;
    general.hotKeyToggle()->setChecked(false);
    EXPECT_EQ(general.hotKeySubtitle(), works);
    EXPECT_GE(backend->releases, releases);
}

TEST_F(SettingsTest, LoginToggleShowsTheRealStateAndTheError) {
    auto model = makeModel(helper, drives.session);
    HotKey hotKey{std::make_unique<ScriptedHotKey>()};
    // A file where the autostart folder should be: the entry cannot be written.
    const fs::path autostart = PrivateHome::config() / "autostart";
    std::ofstream(autostart) << "in the way";
    {
        GeneralSettings general(*model, hotKey);
        general.show();
        EXPECT_FALSE(general.loginToggle()->isChecked());
        general.loginToggle()->setChecked(true);
        EXPECT_FALSE(general.loginToggle()->isChecked()) << "a refused registration turns it off";
        ASSERT_TRUE(general.loginError().has_value());
        auto* error = general.findChild<QLabel*>("loginError");
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(error->isVisible());
        EXPECT_EQ(error->text().toStdString(), *general.loginError());
        EXPECT_FALSE(LoginItem::isEnabled());

        // Once the way is clear the next change succeeds and the error goes.
        fs::remove(autostart);
        // setChecked emits only on a change and the box is already off, so this line does nothing;
        // the next line is the change that retries the registration.
        general.loginToggle()->setChecked(false);
        general.loginToggle()->setChecked(true);
        EXPECT_TRUE(general.loginToggle()->isChecked());
        EXPECT_FALSE(general.loginError().has_value());
        EXPECT_FALSE(error->isVisible());
        EXPECT_TRUE(LoginItem::isEnabled());
    }
    // A new window reads the real state.
    GeneralSettings again(*model, hotKey);
    EXPECT_TRUE(again.loginToggle()->isChecked());
    auto* updates = again.findChild<QLabel*>("updatesNote");
    ASSERT_NE(updates, nullptr);
    // Without an update mechanism the tab shows a note instead of the check button, which
    // buttonNamed confirms is absent.
    EXPECT_EQ(updates->text(), "Updates aren't set up in this build.");
    EXPECT_EQ(buttonNamed(&again, "Check for Updates Now"), nullptr);
}

// One row per helper state: the expected title and the button text, with an empty text meaning no
// button is shown.
TEST_F(SettingsTest, FullAccessStatusForEveryState) {
    struct Case {
        State state;
        QString title;
        QString button; // empty: none shown
    };
    const Case cases[] = {
        {State::off, "Full access is off", "Set Up Full Access…"},
        {State::on, "Full access is on", ""},
        {State::unavailable, "Full access isn't available in this copy", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        // The state is set before makeModel so the model and the new status block read it from the
        // start.
        helper.state = c.state;
        auto model = makeModel(helper, drives.session);
        FullAccessStatus status(*model);
        status.show();
        EXPECT_EQ(status.findChild<QLabel*>("fullAccessTitle")->text(), c.title);
        auto* button = status.findChild<QPushButton*>("fullAccessButton");
        EXPECT_EQ(button->isVisible(), !c.button.isEmpty());
        if (!c.button.isEmpty()) {
            EXPECT_EQ(button->text(), c.button);
        }
        EXPECT_EQ(status.findChild<QLabel*>("fullAccessExplanation")->text(),
                  FullAccessTexts::status(c.state).explanation);
    }
    // What is missing, in the user's words: no build or service-manager commands.
    const QString unavailable = FullAccessTexts::status(State::unavailable).explanation;
    // The unavailable text must be exactly the platform wording and contain none of these
    // command-line terms.
    EXPECT_EQ(unavailable.toStdString(), PlatformTerms::fullAccessInstall);
    for (const char* command : {"cmake", "systemctl", "daemon-reload", "--install"})
        EXPECT_FALSE(unavailable.contains(command)) << unavailable.toStdString();
}

// registerHelper sets the fake's state to afterRegister, so one click should count one
// registration and turn the block to on.
TEST_F(SettingsTest, FullAccessFollowsTheModelAndRefreshesWhenShown) {
    helper.state = State::off;
    helper.afterRegister = State::on;
    auto model = makeModel(helper, drives.session);
    FullAccessStatus status(*model);
    status.show();
    auto* title = status.findChild<QLabel*>("fullAccessTitle");
    auto* button = status.findChild<QPushButton*>("fullAccessButton");

    // "Set Up Full Access…" registers through the model; the block turns green when it is on.
    button->click();
    ASSERT_TRUE(spinUntil(5, [&] { return title->text() == "Full access is on"; }));
    EXPECT_EQ(helper.registrations, 1);
    EXPECT_FALSE(button->isVisible());

    // Switched off elsewhere: coming back into view reads the state afresh.
    helper.state = State::off;
    // Hiding and showing again must make the block ask the helper afresh; the model's own state
    // follows too.
    status.hide();
    status.show();
    ASSERT_TRUE(spinUntil(5, [&] { return title->text() == "Full access is off"; }));
    EXPECT_EQ(model->helperState(), State::off);
    EXPECT_TRUE(button->isVisible());
}

// The rules come back in string order: "agent…" < "b|" < "zed…" because 'a' < 'b' < 'z'. Each row
// shows the text after the first '|', and "b|" has an empty title, so its row shows "b".
TEST_F(SettingsTest, AppRulesAreSortedAndAskMeAgainForgetsOne) {
    Preferences::shared().setAlwaysClose({"zed|Zed Player", "agent|Coding agent|beta", "b|"});
    AppRules rules;
    rules.show();
    EXPECT_THAT(rules.rules(), ElementsAre("agent|Coding agent|beta", "b|", "zed|Zed Player"));
    const QStringList texts = visibleTexts(&rules);
    EXPECT_THAT(texts, Contains("Coding agent|beta"));
    EXPECT_THAT(texts, Contains("b")) << "an empty title shows the row id";
    EXPECT_THAT(texts, Contains("Zed Player"));

    // Each "askAgain" button carries its rule in the "rule" property; the loop picks the Zed
    // Player one.
    QPushButton* forget = nullptr;
    for (QPushButton* button : rules.findChildren<QPushButton*>("askAgain"))
        if (button->property("rule").toString() == "zed|Zed Player")
            forget = button;
    ASSERT_NE(forget, nullptr);
    forget->click();
    // The stored list changes at once, but the row is removed later, so the text check waits.
    EXPECT_EQ(storedSettings()["alwaysClose"], nlohmann::json({"agent|Coding agent|beta", "b|"}));
    ASSERT_TRUE(spinUntil(5, [&] { return !visibleTexts(&rules).contains("Zed Player"); }));

    // The last rule gone: the empty-list paragraph.
    rules.askAgain("agent|Coding agent|beta");
    rules.askAgain("b|");
    ASSERT_TRUE(spinUntil(5, [&] { return rules.findChild<QLabel*>("noRules") != nullptr; }));
    EXPECT_EQ(storedSettings()["alwaysClose"], nlohmann::json::array());
}

TEST_F(SettingsTest, EjectAllInclusionPerDrive) {
    // sdb's two volumes share one switch titled "Photos and Video". With Video skipped, that
    // switch starts off, Backup's starts on, and the unplugged "Old" gets its own row, off.
    drives.add("sdb", {"Photos", "Video"}); // two volumes, one listed
    drives.add("sdc", {"Backup"});
    Preferences::shared().setSkipInEjectAll({"Video", "Old"}); // "Old" is not plugged in
    auto model = makeModel(helper, drives.session);
    DriveSettings tab(*model, DriveSettings::Environment{"/nonexistent", {}, {}});
    tab.show();

    // Matching on the accessible name and visibility skips hidden copies of a row, so only the row
    // on show is returned.
    auto toggle = [&](const QString& title) -> QCheckBox* {
        for (QCheckBox* box : tab.findChildren<QCheckBox*>("include"))
            if (box->accessibleName() == title && box->isVisibleTo(&tab))
                return box;
        return nullptr;
    };
    ASSERT_NE(toggle("Include “Photos and Video”"), nullptr);
    EXPECT_FALSE(toggle("Include “Photos and Video”")->isChecked());
    EXPECT_TRUE(toggle("Include “Backup”")->isChecked());
    ASSERT_NE(toggle("Include “Old” (not plugged in)"), nullptr);
    EXPECT_FALSE(toggle("Include “Old” (not plugged in)")->isChecked());

    // Rows are rebuilt after each change: wait for the fresh switch before using it.
    auto fresh = [&](const QString& title) {
        // The predicate stores the match as it polls; the result is null if no fresh switch
        // appeared in time.
        QCheckBox* box = nullptr;
        spinUntil(5, [&] { return (box = toggle(title)) != nullptr; });
        return box;
    };
    // On: both names leave the list; off: both are listed.
    toggle("Include “Photos and Video”")->setChecked(true);
    EXPECT_EQ(storedSettings()["skipInEjectAll"], nlohmann::json({"Old"}));
    ASSERT_TRUE(runPosted());
    ASSERT_NE(fresh("Include “Photos and Video”"), nullptr);
    fresh("Include “Photos and Video”")->setChecked(false);
    EXPECT_EQ(storedSettings()["skipInEjectAll"], nlohmann::json({"Old", "Photos", "Video"}));
    ASSERT_TRUE(runPosted());

    // The unplugged name's row goes with it.
    ASSERT_NE(fresh("Include “Old” (not plugged in)"), nullptr);
    // Including "Old" takes it off the list, leaving {"Photos","Video"}, and its row disappears
    // because the name is not plugged in.
    fresh("Include “Old” (not plugged in)")->setChecked(true);
    EXPECT_EQ(storedSettings()["skipInEjectAll"], nlohmann::json({"Photos", "Video"}));
    ASSERT_TRUE(spinUntil(5, [&] { return toggle("Include “Old” (not plugged in)") == nullptr; }));
}

// With no drives plugged in, a remembered volume is listed with its note but offers no "turnOn"
// button.
TEST_F(SettingsTest, NoDrivesShowsThePromptAndRememberedVolumes) {
    Preferences::shared().setSpotlightOff({{"Archive", std::chrono::system_clock::now()}});
    auto model = makeModel(helper, drives.session);
    DriveSettings tab(*model, DriveSettings::Environment{"/nonexistent", {}, {}});
    tab.show();
    const QStringList texts = visibleTexts(&tab);
    EXPECT_THAT(texts, Contains("Plug in a drive to set rules for it."));
    EXPECT_THAT(texts, Contains("Tracker indexing"));
    EXPECT_THAT(texts, Contains("Archive"));
    EXPECT_THAT(texts, Contains("Indexing off · plug it in to turn it back on"));
    EXPECT_TRUE(tab.findChildren<QPushButton*>("turnOn").isEmpty());
}

namespace {

// An index tool that answers for every volume as the test says.
std::string scriptedIndexTool(const TempDir& dir, const std::string& answer) {
    // The script prints its second argument, a colon and the scripted answer; owner_all makes it
    // executable.
    const std::string path = dir.path() + "/index-tool";
    std::ofstream(path) << "#!/bin/sh\necho \"$2: " << answer << "\"\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

} // namespace

TEST_F(SettingsTest, WithoutAnIndexerOneLineSaysSoAndNothingIsAsked) {
    drives.add("sdb", {"Backup"});
    Preferences::shared().setSpotlightOff({{"Archive", std::chrono::system_clock::now()}});
    helper.state = State::on;
    // The last argument makes the model report no indexer installed.
    auto model = makeModel(helper, drives.session, false);
    TempDir dir;
    // A tool that leaves a mark when it runs: it must not.
    const std::string tool = dir.path() + "/index-tool";
    // If the tab ever runs this tool, the tool creates an "asked" file, which the end of the test
    // checks for.
    std::ofstream(tool) << "#!/bin/sh\ntouch " << dir.path()
                        << "/asked\necho \"$2: Indexing enabled.\"\n";
    fs::permissions(tool, fs::perms::owner_all);
    DriveSettings tab(*model, DriveSettings::Environment{tool, {}, {}});
    tab.show();
    // A rebuild of the rows is a positive sign that the tab has settled.
    ASSERT_TRUE(spinUntil(5, [&] { return tab.findChild<QLabel*>("indexerMissing") != nullptr; }));
    const QStringList texts = visibleTexts(&tab);
    EXPECT_THAT(texts, Contains("Desktop indexing (Tracker) isn't installed on this computer."));
    // None of the per-volume indexing rows, remembered names or placeholder dashes may appear.
    for (const char* absent : {"Indexing on", "Indexing off", "Archive", "—"})
        EXPECT_THAT(texts, Not(Contains(absent)));
    EXPECT_TRUE(tab.findChildren<QPushButton*>("turnOn").isEmpty());
    // Waiting 100 ms leaves time for any stray run of the tool before checking for its mark.
    ASSERT_TRUE(spinPast(std::chrono::milliseconds(100)));
    EXPECT_FALSE(fs::exists(dir.path() + "/asked"));
}

TEST_F(SettingsTest, TurnOnThroughTheHelper) {
    drives.add("sdb", {"Backup"});
    Preferences::shared().setSpotlightOff({{"Backup", std::chrono::system_clock::now()},
                                           {"Archive", std::chrono::system_clock::now()}});
    TempDir dir;
    struct Case {
        bool helperAnswers;
        std::string logLine;
        std::string note;
    };
    const Case cases[] = {
        {false, "indexing on /media/Backup via settings → failed: The helper didn't answer.",
         "Tracker didn't turn back on: The helper didn't answer."},
        {true, "indexing on /media/Backup via settings → ok",
         "Tracker will index “Backup” again. That can take a while on a big drive, and it may "
         "hold the drive briefly when you eject."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logLine);
        // Each case starts with the helper off again, because the previous case turned it on.
        helper.state = State::off;
        auto model = makeModel(helper, drives.session);
        std::vector<std::string> log;
        DriveSettings::Environment env;
        env.indexTool = scriptedIndexTool(dir, "Indexing disabled.");
        // The test's setIndexing stands in for the helper call; it expects only turning-on
        // requests and returns success or the helper's error.
        env.setIndexing = [&](bool on, const std::string&) {
            EXPECT_TRUE(on);
            return c.helperAnswers ? std::pair{true, std::string("enabled")}
                                   : std::pair{false, std::string("The helper didn't answer.")};
        };
        env.log = [&](const std::string& line) { log.push_back(line); };
        DriveSettings tab(*model, env);
        tab.show();
        // The state is read off the main thread; its row shows once the answer is in.
        ASSERT_TRUE(spinUntil(5, [&] {
            return tab.findChild<QPushButton*>("turnOn") != nullptr &&
                   visibleTexts(&tab).contains("Indexing off");
        })) << visibleTexts(&tab).join(" | ").toStdString();
        // The button exists but stays disabled until full access is on; refreshHelperState then
        // enables it.
        EXPECT_FALSE(tab.findChild<QPushButton*>("turnOn")->isEnabled())
            << "only while full access is on";

        helper.state = State::on;
        model->refreshHelperState();
        ASSERT_TRUE(spinUntil(5, [&] {
            auto* button = tab.findChild<QPushButton*>("turnOn");
            return button && button->isEnabled();
        }));
        // The details window switches another drive off while the tab is open: kept.
        Preferences::shared().modifySpotlightOff(
            [](auto& off) { off["Fresh"] = std::chrono::system_clock::now(); });
        tab.findChild<QPushButton*>("turnOn")->click();
        ASSERT_TRUE(spinUntil(5, [&] { return tab.note().has_value(); }));
        EXPECT_EQ(*tab.note(), c.note);
        EXPECT_THAT(log, ElementsAre(c.logLine));
        const nlohmann::json off = storedSettings()["spotlightOffDrives"];
        // "Backup" leaves the off list only when the helper succeeded.
        EXPECT_EQ(off.contains("Backup"), !c.helperAnswers);
        EXPECT_TRUE(off.contains("Archive"));
        EXPECT_TRUE(off.contains("Fresh"));
        ASSERT_TRUE(spinUntil(
            5, [&] { return visibleTexts(&tab).contains(QString::fromStdString(c.note)); }));
        EXPECT_EQ(visibleTexts(&tab).contains("Indexing on"), c.helperAnswers);
    }
}

// The tab's work runs where the model's does: a quit does not wait for a switch the helper never
// answers, and says that it left work behind.
TEST_F(SettingsTest, QuitDoesNotWaitForAnIndexingSwitchThatNeverEnds) {
    drives.add("sdb", {"Backup"});
    Preferences::shared().setSpotlightOff({{"Backup", std::chrono::system_clock::now()}});
    TempDir dir;
    helper.state = State::on;
    auto model = makeModel(helper, drives.session);
    // `entered` is set once the tab's indexing call has started, `open` releases that call, and
    // `left` is set when the tab's work reaches its log line.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false, open = false, left = false;
    };
    // Shared ownership keeps the gate alive for the worker, which may still be blocked after the
    // tab and the model are gone.
    auto gate = std::make_shared<Gate>();
    DriveSettings::Environment env;
    env.indexTool = scriptedIndexTool(dir, "Indexing disabled.");
    // Blocks the tab's worker inside the helper call until the test opens the gate; the predicate
    // wait also handles spurious wakeups.
    env.setIndexing = [gate](bool, const std::string&) {
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
        return std::pair{false, std::string("gone")};
    };
    env.log = [gate](const std::string&) {
        std::lock_guard lock(gate->mutex);
        gate->left = true;
        gate->changed.notify_all();
    };
    {
        DriveSettings tab(*model, env);
        tab.show();
        ASSERT_TRUE(spinUntil(5, [&] {
            auto* button = tab.findChild<QPushButton*>("turnOn");
            return button && button->isEnabled();
        }));
        tab.findChild<QPushButton*>("turnOn")->click();
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(
            gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered; }));
    }
    // Resetting the model must return even though the switch is still blocked, and must report
    // that work was left behind.
    model.reset(); // the quit
    EXPECT_TRUE(AppModel::leftWorkBehind());
    std::unique_lock lock(gate->mutex);
    // The blocked call has not reached its log line; opening the gate lets it finish and log,
    // which must happen within ten seconds.
    EXPECT_FALSE(gate->left);
    gate->open = true;
    gate->changed.notify_all();
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->left; }));
}
