/*
 * Tests DriveListView, the drive menu window, over a ModelFixture whose drives, busy set, helper
 * state and ejector the tests set directly. makeView builds a view whose action callbacks only
 * count or record their calls, so a test clicks a button and then reads the matching member. Its
 * Overrides argument, written as {drives, helper state}, fixes what the view shows instead of
 * following the model. Most checks use isVisibleTo and work on a view that is never shown; tests
 * that depend on showing, sizing or focus call show first, and saveRender keeps pictures of chosen
 * states.
 */
#include "App/UI/DriveListView.h"

#include "App/UI/BorderlessButton.h"
#include "App/UI/Divider.h"
#include "App/UI/DriveRow.h"
#include "App/UI/FullAccessHint.h"
#include "App/UI/Spinner.h"
#include "App/UI/StyledLabel.h"
#include "App/UI/SymbolLabel.h"
#include "tests/support/EventLoop.h"
#include "tests/ui/support/ModelFixture.h"

#include <QEnterEvent>
#include <QTest>
#include <filesystem>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
using namespace quorvel::ui;
using State = HelperConnection::State;

namespace {

bool contains(const std::vector<QString>& texts, const QString& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class DriveListViewTest : public testing::Test {
protected:
    // Each action only counts its calls or records its argument, so a test can assert what a click
    // asked for without opening settings, folders or quitting.
    std::unique_ptr<DriveListView> makeView(DriveListView::Overrides overrides = {}) {
        DriveListView::Actions actions;
        actions.openSettings = [this] { ++settingsOpened; };
        actions.closeWelcome = [this] { ++welcomeClosed; };
        // Records the URL and answers at once with folderOpens. A test sets folderOpens to false
        // to act as a system with no program that opens folders.
        actions.openFolder = [this](const QUrl& url, std::function<void(bool)> done) {
            openedFolders.push_back(url);
            done(folderOpens);
        };
        actions.quit = [this] { ++quits; };
        return std::make_unique<DriveListView>(fixture.model(), std::move(overrides), actions,
                                               &fixture.preferences());
    }
    // isVisibleTo looks at the view's own tree, so the count is right even when the view has never
    // been shown.
    int visibleDividers(const DriveListView& view) {
        int n = 0;
        for (auto* d : view.findChildren<Divider*>())
            n += d->isVisibleTo(&view);
        return n;
    }

    ModelFixture fixture;
    int settingsOpened = 0, welcomeClosed = 0, quits = 0;
    std::vector<QUrl> openedFolders;
    bool folderOpens = true;
};

TEST_F(DriveListViewTest, NoDrivesShowsTheEmptyStateAndNoEjectAll) {
    auto view = makeView();
    const auto texts = visibleTexts(*view);
    EXPECT_TRUE(contains(texts, "Drives"));
    EXPECT_TRUE(contains(texts, "No drives to eject"));
    EXPECT_TRUE(contains(texts, "Plug in a drive and it will show up here."));
    EXPECT_TRUE(view->rows().empty());
    // With no drives, Eject All is hidden along with the rows.
    EXPECT_FALSE(view->ejectAllButton()->isVisibleTo(view.get()));
    // The window's width is fixed at 300 whatever it holds; LongNamesStayInsideTheFixedWidth
    // relies on this too.
    EXPECT_EQ(view->width(), 300);
    saveRender(*view, "menu-empty");
}

TEST_F(DriveListViewTest, OneDriveHasItsRowAndNoEjectAll) {
    fixture.addDrive("sdb", {"Photos"});
    auto view = makeView();
    ASSERT_EQ(view->rows().size(), 1u);
    DriveRow* row = view->rows().front();
    EXPECT_FALSE(view->emptyState()->isVisibleTo(view.get()));
    EXPECT_FALSE(view->ejectAllButton()->isVisibleTo(view.get()));
    EXPECT_TRUE(contains(visibleTexts(*view), "Photos"));
    EXPECT_EQ(row->subtitle(), QString::fromStdString(fixture.drive("sdb").summary()));
    EXPECT_EQ(row->findChild<SymbolLabel*>()->symbolName(), "externaldrive.fill");
    // The tooltip quotes the name in curly quotes, while the accessible name is plain text for
    // screen readers.
    EXPECT_EQ(row->ejectButton()->toolTip(), Look::plainToolTip("Eject “Photos”"));
    EXPECT_EQ(row->ejectButton()->accessibleName(), "Eject Photos");
    EXPECT_TRUE(row->ejectButton()->isVisibleTo(row));
    EXPECT_FALSE(row->spinner()->isVisibleTo(row));
}

TEST_F(DriveListViewTest, TwoDrivesAddEjectAllWithTheShortcutWhileTheHotKeyIsOn) {
    fixture.addDrive("sdb", {"Photos"});
    fixture.addDrive("sdc", {"Backup", "Archive"});
    // The third argument marks loop7 as the kind of drive shown with the disk image symbol, as
    // checked below.
    fixture.addDrive("loop7", {"Installer"}, true);
    fixture.preferences().setHotKeyEnabled(true);
    auto view = makeView();
    ASSERT_EQ(view->rows().size(), 3u);
    EXPECT_EQ(view->row("sdc")->ejectButton()->toolTip(),
              Look::plainToolTip("Eject “Archive and Backup” (they're on one disk)"));
    EXPECT_EQ(view->row("loop7")->findChild<SymbolLabel*>()->symbolName(), "diskimage");
    BorderlessButton* ejectAll = view->ejectAllButton();
    ASSERT_TRUE(ejectAll->isVisibleTo(view.get()));
    EXPECT_EQ(ejectAll->text(), "Eject All");
    EXPECT_EQ(ejectAll->symbolName(), "eject.circle");
    // The trailing shortcut text appears only while the hot key preference is on.
    EXPECT_EQ(ejectAll->trailingText(), "Ctrl+Alt+E");
    EXPECT_TRUE(ejectAll->isEnabled());
    saveRender(*view, "menu-three-drives");

    // Read each time the row is drawn.
    fixture.preferences().setHotKeyEnabled(false);
    // appeared() re-reads the preference, so turning the hot key off clears the shortcut text on
    // the next opening.
    view->appeared();
    EXPECT_EQ(ejectAll->trailingText(), "");

    ejectAll->click();
    // One click asks the ejector once per drive, three calls including the disk image.
    EXPECT_TRUE(test::spinUntil(5, [&] { return fixture.ejector->calls().size() == 3; }));
}

TEST_F(DriveListViewTest, BusyDriveSpinsAndDisablesEjectAll) {
    fixture.addDrive("sdb", {"Photos"});
    fixture.addDrive("sdc", {"Backup"});
    auto view = makeView();
    // The busy set is changed after the view is built, so the view must follow the model's
    // changes.
    fixture.model().setBusy({"sdc"});
    DriveRow* busy = view->row("sdc");
    EXPECT_TRUE(busy->spinner()->isVisibleTo(busy));
    EXPECT_FALSE(busy->ejectButton()->isVisibleTo(busy));
    EXPECT_TRUE(view->row("sdb")->ejectButton()->isVisibleTo(view->row("sdb")));
    // Eject All is disabled while any drive is busy, and enabled again once the set is empty.
    EXPECT_FALSE(view->ejectAllButton()->isEnabled());
    saveRender(*view, "menu-busy");
    fixture.model().setBusy({});
    EXPECT_TRUE(view->ejectAllButton()->isEnabled());
    EXPECT_FALSE(busy->spinner()->isVisibleTo(busy));
}

TEST_F(DriveListViewTest, EjectButtonEjectsTheDriveUnlessTheDetailsWindowShowsIt) {
    fixture.addDrive("sdb", {"Photos"});
    fixture.addDrive("sdc", {"Backup"});
    auto view = makeView();
    // Marks sdc as shown in the details window; only that drive's subtitle changes to point there.
    fixture.show("sdc");
    EXPECT_EQ(view->row("sdc")->subtitle(), "In use · see the details window");
    EXPECT_NE(view->row("sdb")->subtitle(), "In use · see the details window");

    view->row("sdc")->ejectButton()->click();
    // Clicking eject on that drive brings the details window forward (one presenter call) instead
    // of ejecting.
    EXPECT_EQ(fixture.presenterShows.load(), 1);

    // An eject marks its drive busy at once and clears it when done: once the other drive's eject
    // is over, any eject that the first click started would be on record too.
    view->row("sdb")->ejectButton()->click();
    // Waiting for a recorded call and an empty busy set means the sdb eject has finished before
    // the call list is read.
    EXPECT_TRUE(test::spinUntil(
        5, [&] { return !fixture.ejector->calls().empty() && fixture.model().busy().empty(); }));
    EXPECT_EQ(fixture.ejector->calls(), std::vector<std::string>{"sdb"})
        << "the shown drive is brought forward, never ejected";
}

TEST_F(DriveListViewTest, FullAccessRowPerHelperState) {
    struct Case {
        State state;
        bool shown;
        QString title, button;
        int dividers;
    };
    // Only the off state shows the hint, and it brings its own divider: 2 visible dividers instead
    // of 1.
    const Case cases[] = {
        {State::off, true, "Full access is off", "Set Up…", 2},
        {State::on, false, "", "", 1},
        {State::unavailable, false, "", "", 1},
    };
    for (const auto& c : cases) {
        // Live drives, fixed helper state.
        auto view = makeView({std::nullopt, c.state});
        FullAccessHint* row = view->fullAccessRow();
        ASSERT_EQ(row->isVisibleTo(view.get()), c.shown) << int(c.state);
        EXPECT_EQ(visibleDividers(*view), c.dividers) << int(c.state);
        if (!c.shown)
            continue;
        EXPECT_EQ(row->title(), c.title);
        EXPECT_EQ(row->button()->text(), c.button);
    }
    auto off = makeView({std::nullopt, State::off});
    EXPECT_EQ(off->fullAccessRow()->text(),
              "Lets Quorvel see system helpers like Tracker that can hold a drive, and ask them "
              "to let go.");
    saveRender(*off, "menu-full-access-off");
    off->fullAccessRow()->button()->click();
    // Clicking Set Up leads to exactly one registration on the fixture, reached asynchronously,
    // hence the wait.
    EXPECT_TRUE(test::spinUntil(5, [&] { return fixture.registrations.load() == 1; }));
}

TEST_F(DriveListViewTest, AppearingClosesTheWelcomeAndRefreshesTheHelperState) {
    // The fixture and the model both start off, so the first view shows the hint.
    fixture.helperState = State::off;
    fixture.model().setHelperState(State::off);
    auto view = makeView();
    ASSERT_TRUE(view->fullAccessRow()->isVisibleTo(view.get()));
    // Approved elsewhere in the meantime: the next opening reads it.
    fixture.helperState = State::on;
    view->show();
    // Showing the view closes the welcome bubble.
    EXPECT_EQ(welcomeClosed, 1);
    EXPECT_TRUE(test::spinUntil(5, [&] { return fixture.model().helperState() == State::on; }));
    EXPECT_FALSE(view->fullAccessRow()->isVisibleTo(view.get()));
    view->hide();

    // A fixed state (screenshots) is never refreshed.
    auto fixed = makeView({std::nullopt, State::off});
    const int reads = fixture.helperReads.load();
    fixed->show();
    EXPECT_EQ(welcomeClosed, 2);
    // A read started now: one that the fixed view started on showing would have begun before it.
    fixture.model().refreshHelperState();
    ASSERT_TRUE(test::spinUntil(5, [&] { return fixture.helperReads.load() > reads; }));
    ASSERT_TRUE(test::runPosted());
    // Exactly one more read, the one started here; a read started when the fixed view was shown
    // would make it two.
    EXPECT_EQ(fixture.helperReads.load(), reads + 1);
    EXPECT_TRUE(fixed->fullAccessRow()->isVisibleTo(fixed.get()));
}

TEST_F(DriveListViewTest, FollowsTheVolumeMonitorWhileOpen) {
    auto view = makeView();
    view->show();
    fixture.addDrive("sdd", {"Camera"});
    ASSERT_EQ(view->rows().size(), 1u);
    // The height with one row, compared after the second row arrives.
    const int emptyHeight = view->findChild<QWidget*>() ? view->height() : 0;
    fixture.addDrive("sde", {"Music"});
    EXPECT_EQ(view->rows().size(), 2u);
    EXPECT_TRUE(view->ejectAllButton()->isVisibleTo(view.get()));
    EXPECT_GT(view->height(), emptyHeight) << "the window grows with its rows";
    fixture.removeDrive("sdd");
    EXPECT_EQ(view->rows().size(), 1u);
    EXPECT_EQ(view->row("sdd"), nullptr);
    fixture.removeDrive("sde");
    EXPECT_TRUE(view->emptyState()->isVisibleTo(view.get()));
}

TEST_F(DriveListViewTest, FixedDrivesAreShownInsteadOfTheLiveOnes) {
    fixture.addDrive("sdb", {"Photos"});
    std::vector<Drive> fixed = fixture.drives();
    fixture.removeDrive("sdb");
    // The fixed list was copied while sdb existed, so the view shows sdb although the model no
    // longer has it.
    auto view = makeView({fixed, State::on});
    ASSERT_EQ(view->rows().size(), 1u);
    EXPECT_EQ(view->rows().front()->drive().id, "sdb");
    fixture.addDrive("sdc", {"Backup"});
    EXPECT_EQ(view->rows().size(), 1u) << "the live list does not replace fixed drives";
}

TEST_F(DriveListViewTest, BottomBarOpensSettingsTheLogFolderAndQuits) {
    TempDir state;
    // XDG_STATE_HOME points to an empty temp dir, so the log folder is known and starts out
    // missing.
    ScopedEnv env("XDG_STATE_HOME", state.path());
    auto view = makeView();
    EXPECT_EQ(view->settingsButton()->text(), "Settings…");
    EXPECT_EQ(view->actionLogButton()->text(), "Action Log");
    EXPECT_EQ(view->quitButton()->text(), "Quit Quorvel");
    EXPECT_EQ(view->settingsButton()->shortcut(), QKeySequence("Ctrl+,"));
    EXPECT_EQ(view->quitButton()->shortcut(), QKeySequence("Ctrl+Q"));

    view->settingsButton()->click();
    EXPECT_EQ(settingsOpened, 1);
    view->actionLogButton()->click();
    // Without the folder, the click opens nothing and records no URL.
    EXPECT_TRUE(openedFolders.empty()) << "nothing logged yet: no folder to open";
    std::filesystem::create_directories(state.path() + "/quorvel");
    view->actionLogButton()->click();
    ASSERT_EQ(openedFolders.size(), 1u);
    EXPECT_EQ(openedFolders[0],
              QUrl::fromLocalFile(QString::fromStdString(state.path()) + "/quorvel"));
    // The folder opened, so no note about its location is shown.
    EXPECT_TRUE(view->actionLogNote()->isHidden());
    view->quitButton()->click();
    EXPECT_EQ(quits, 1);
}

TEST_F(DriveListViewTest, ActionLogSaysWhereTheLogIsWhenNoProgramOpensFolders) {
    TempDir state;
    ScopedEnv env("XDG_STATE_HOME", state.path());
    std::filesystem::create_directories(state.path() + "/quorvel");
    auto view = makeView();
    view->show();
    const int before = view->height();
    // The folder callback now answers false, so the view must explain where the log is instead.
    folderOpens = false;
    view->actionLogButton()->click();
    ASSERT_FALSE(view->actionLogNote()->isHidden());
    EXPECT_EQ(view->actionLogNote()->text(),
              QString::fromStdString("No program on this computer opens folders. The action log "
                                     "is in " +
                                     state.path() + "/quorvel."));
    // The note is part of the layout, so showing it makes the window taller.
    EXPECT_GT(view->height(), before) << "the window grows to show the note";
    // The next opening starts without it.
    view->hide();
    view->show();
    EXPECT_TRUE(view->actionLogNote()->isHidden());
    // Reopening hides the note and the window returns to its earlier height.
    EXPECT_EQ(view->height(), before);
}

TEST_F(DriveListViewTest, RowHighlightsWhileThePointerIsOverIt) {
    fixture.addDrive("sdb", {"Photos"});
    auto view = makeView();
    DriveRow* row = view->rows().front();
    EXPECT_FALSE(row->hovering());
    // The enter event is sent straight to the row, so no real pointer or shown window is needed.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(row, &enter);
    EXPECT_TRUE(row->hovering());
    // Sized to its hint so that the row has a real width before it is grabbed.
    view->resize(view->sizeHint());
    const QImage image = row->grab().toImage();
    // A pixel near the top centre of the row must differ from the window colour, proving a
    // highlight is painted.
    EXPECT_NE(image.pixelColor(image.width() / 2, 2).rgb(),
              view->palette().color(QPalette::Window).rgb());
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(row, &leave);
    EXPECT_FALSE(row->hovering());
}

TEST_F(DriveListViewTest, LongNamesStayInsideTheFixedWidth) {
    fixture.addDrive("sdb", {"A very long volume label that would not fit in the window at all"});
    // With helper state off, the full-access hint is also shown, so its text must fit the width
    // too.
    auto view = makeView({std::nullopt, State::off});
    view->show();
    EXPECT_EQ(view->width(), 300);
    DriveRow* row = view->rows().front();
    const QRect eject(row->ejectButton()->mapTo(view.get(), QPoint(0, 0)),
                      row->ejectButton()->size());
    EXPECT_TRUE(view->rect().contains(eject)) << "the eject button is never pushed out";
    // Every visible child, not just the eject button, must lie inside the view's rectangle.
    for (auto* child : view->findChildren<QWidget*>()) {
        if (!child->isVisibleTo(view.get()))
            continue;
        const QRect r(child->mapTo(view.get(), QPoint(0, 0)), child->size());
        EXPECT_TRUE(view->rect().contains(r)) << child->metaObject()->className();
    }
    saveRender(*view, "menu-long-name");
}

} // namespace

// Tab visits the controls in reading order, the rows first however late they were made, and
// only those that can take the focus now.
TEST_F(DriveListViewTest, TabStopsFollowTheReadingOrder) {
    fixture.addDrive("sdb", {"One"});
    auto view = makeView();
    view->show();
    fixture.addDrive("sdc", {"Two"});
    fixture.addDrive("sdd", {"Three"});
    // Lets the view handle the two drives added after it was shown before the tab order is read.
    QCoreApplication::processEvents();
    const auto rows = view->rows();
    ASSERT_EQ(rows.size(), 3u);
    const QList<QWidget*> controls = {rows[0]->ejectButton(), rows[1]->ejectButton(),
                                      rows[2]->ejectButton(), view->ejectAllButton(),
                                      view->settingsButton(), view->actionLogButton(),
                                      view->quitButton()};
    // The rows come first although two of them were made after the bottom bar existed.
    EXPECT_EQ(view->tabStops(), controls);

    // A drive being ejected shows a spinner in place of its button: Tab passes it by, and Eject
    // All is disabled meanwhile.
    fixture.model().setBusy({"sdc"});
    QList<QWidget*> left;
    for (DriveRow* row : rows)
        if (row->drive().id != "sdc")
            left.append(row->ejectButton());
    left << view->settingsButton() << view->actionLogButton() << view->quitButton();
    EXPECT_EQ(view->tabStops(), left);
    // Clears the busy set so the fixture is left with no drive marked busy.
    fixture.model().setBusy({});
}
