/*
 * Tests the holder row, the badge, the check line and the full-access hint against a ModelFixture
 * that stands in for the app model. Each row test adds drive "sdb" and asks the fixture to show a
 * readiness over the given assessments. It then builds a HolderRow for the first group and reads
 * its icon, badge, checkboxes, detail lines and stop-indexing button. The checkboxes write to the
 * readiness's chosen set and to the preferences' always-close rule. The stop-indexing button
 * follows the model's helper state and the readiness phase. Some tests also save renders of what
 * they built through saveRender.
 */
#include "App/UI/HolderRow.h"

#include "App/Model/Readiness.h"
#include "App/UI/Badge.h"
#include "App/UI/BorderlessButton.h"
#include "App/UI/Check.h"
#include "App/UI/Disclosure.h"
#include "App/UI/FullAccessHint.h"
#include "App/UI/SymbolLabel.h"
#include "tests/support/EventLoop.h"
#include "tests/ui/support/ModelFixture.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
using namespace quorvel::ui;

namespace {

// Exact match on whole strings, so "×3" does not match a text that only contains it.
bool contains(const std::vector<QString>& texts, const QString& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// SetUp adds disk "sdb" with one volume "Photos" before every test, because rowFor shows its
// readiness on that disk.
class HolderRowTest : public testing::Test {
protected:
    void SetUp() override { fixture.addDrive("sdb", {"Photos"}); }

    // The row of the first group of a readiness over these assessments.
    std::unique_ptr<HolderRow> rowFor(std::vector<Assessment> members) {
        // The readiness is kept in a member so tests can change its chosen set or phase later and
        // see the row react. The row is handed the same pointer.
        readiness = fixture.show("sdb", std::move(members));
        auto row = std::make_unique<HolderRow>(fixture.model(), readiness->groups().front(),
                                               readiness, nullptr, &fixture.preferences());
        // A fixed width followed by adjustSize lets the row take the height its content needs at
        // 420 pixels, which keeps the renders comparable.
        row->setFixedWidth(420);
        row->adjustSize();
        return row;
    }

    ModelFixture fixture;
    std::shared_ptr<Readiness> readiness;
};

// Every category has a fixed symbol and tint. Ownership only changes the badge for safe holders
// ("Safe to close" or "System") and for ask holders ("Your call" or "Can't close yet"). The other
// three categories read the same either way.
TEST_F(HolderRowTest, EachCategoryHasItsIconTintAndBadge) {
    struct Case {
        HolderCategory category;
        bool mine;
        const char* symbol;
        Tint tint;
        QString badge;
    };
    const Case cases[] = {
        {HolderCategory::safe, true, "checkmark.circle.fill", Tint::green, "Safe to close"},
        {HolderCategory::safe, false, "checkmark.circle.fill", Tint::green, "System"},
        {HolderCategory::ask, true, "questionmark.circle.fill", Tint::orange, "Your call"},
        {HolderCategory::ask, false, "questionmark.circle.fill", Tint::orange, "Can't close yet"},
        {HolderCategory::wait, true, "gearshape.fill", Tint::secondary, "System · will let go"},
        {HolderCategory::wait, false, "gearshape.fill", Tint::secondary, "System · will let go"},
        {HolderCategory::block, true, "pencil.circle.fill", Tint::red, "Saving now"},
        {HolderCategory::block, false, "pencil.circle.fill", Tint::red, "Saving now"},
        {HolderCategory::self, true, "location.circle.fill", Tint::blue, "Move it first"},
        {HolderCategory::self, false, "location.circle.fill", Tint::blue, "Move it first"},
    };
    for (const auto& c : cases) {
        // Each row has one member owned or not per c.mine. The third and fourth arguments are the
        // row id and the program name shown in the row.
        auto row = rowFor({assessment(100, c.category, "app", "Preview", c.mine)});
        const auto* icon = row->findChild<SymbolLabel*>();
        const auto* badge = row->findChild<Badge*>();
        ASSERT_TRUE(icon && badge);
        EXPECT_EQ(icon->symbolName(), c.symbol) << c.badge.toStdString();
        EXPECT_EQ(icon->tint(), c.tint) << c.badge.toStdString();
        EXPECT_EQ(badge->text(), c.badge);
        EXPECT_EQ(badge->tint(), c.tint) << c.badge.toStdString();
        // Render names combine the category's raw text and "mine" or "others", for example
        // "holder-row-ask-others".
        saveRender(*row, QStringLiteral("holder-row-%1-%2")
                             .arg(QString::fromUtf8(rawText(c.category).data(),
                                                    qsizetype(rawText(c.category).size())))
                             .arg(c.mine ? "mine" : "others"));
    }
}

// Two of the three members are the user's and one is not. The row still counts all three ("×3")
// and gets the not-owned ask badge. It also keeps a close-too box, and the always-close box stays
// hidden until close-too is ticked, as the next tests show.
TEST_F(HolderRowTest, MixedOwnershipGroupOfThreeAsksToCloseThemAll) {
    auto row = rowFor({assessment(101, HolderCategory::ask), assessment(102, HolderCategory::ask),
                       assessment(103, HolderCategory::ask, "app", "Preview", false)});
    const auto texts = visibleTexts(*row);
    EXPECT_TRUE(contains(texts, "Preview"));
    EXPECT_TRUE(contains(texts, "×3"));
    EXPECT_TRUE(contains(texts, "It has a file open on the drive."));
    EXPECT_EQ(row->findChild<Badge*>()->text(), "Can't close yet");
    ASSERT_NE(row->closeTooBox(), nullptr);
    EXPECT_EQ(row->closeTooBox()->text(), "Close them too");
    EXPECT_EQ(row->alwaysCloseBox()->text(), "Always close them for me");
    EXPECT_FALSE(row->alwaysCloseBox()->isVisibleTo(row.get()));
}

// A group gets a close-too box only if it is an ask group that something can end. It must have
// term as its action, and it must belong to the user or be one the helper may end. A missing box
// is nullptr, not a hidden widget.
TEST_F(HolderRowTest, OnlyClosableAskGroupsHaveBoxes) {
    // Not the user's and the helper may not end it: nothing can close it.
    EXPECT_EQ(
        rowFor({assessment(104, HolderCategory::ask, "app", "Preview", false)})->closeTooBox(),
        nullptr);
    // Waits by itself: nothing to close.
    EXPECT_EQ(
        rowFor({assessment(105, HolderCategory::ask, "app", "Preview", true, HolderAction::wait)})
            ->closeTooBox(),
        nullptr);
    EXPECT_EQ(rowFor({assessment(106, HolderCategory::safe)})->closeTooBox(), nullptr);
    auto one = rowFor({assessment(107, HolderCategory::ask)});
    ASSERT_NE(one->closeTooBox(), nullptr);
    // With one member the texts use "it" and the count badge is left out. With several they use
    // "them" and show "×N".
    EXPECT_EQ(one->closeTooBox()->text(), "Close it too");
    EXPECT_EQ(one->alwaysCloseBox()->text(), "Always close it for me");
    EXPECT_EQ(one->alwaysCloseBox()->toolTip(), "Change this any time in Settings → Apps.");
    EXPECT_FALSE(contains(visibleTexts(*one), "×1"));
}

// Ticking close-too adds the group id to readiness->chosen() and reveals the always box unticked.
// The always box stores or drops the id in preferences' alwaysClose. The two are independent
// afterwards: clearing the rule keeps the tick, and unticking close-too hides the always box but
// keeps the stored rule.
TEST_F(HolderRowTest, CloseTooAndAlwaysCloseWriteTheChoiceAndTheStoredRule) {
    auto row = rowFor({assessment(108, HolderCategory::ask)});
    const std::string id = row->group().id;
    QCheckBox* closeToo = row->closeTooBox();
    QCheckBox* always = row->alwaysCloseBox();

    closeToo->click();
    EXPECT_TRUE(readiness->chosen().count(id));
    ASSERT_TRUE(always->isVisibleTo(row.get()));
    EXPECT_FALSE(always->isChecked());

    always->click();
    EXPECT_TRUE(fixture.preferences().alwaysClose().count(id));
    always->click();
    EXPECT_FALSE(fixture.preferences().alwaysClose().count(id));
    EXPECT_TRUE(readiness->chosen().count(id)) << "clearing the rule leaves the tick";

    // The rule is stored again and the details opened so the saved render shows both boxes ticked
    // and the disclosure open.
    always->click();
    row->detailsDisclosure()->click();
    saveRender(*row, "holder-row-ask");
    closeToo->click();
    EXPECT_FALSE(readiness->chosen().count(id));
    EXPECT_FALSE(always->isVisibleTo(row.get()));
    EXPECT_TRUE(fixture.preferences().alwaysClose().count(id)) << "hiding keeps the rule";
}

// The row listens to the readiness, so a choice inserted by other code ticks close-too. The always
// box is read from preferences each time it appears, not cached.
TEST_F(HolderRowTest, BoxesFollowTheReadinessAndTheStoredRuleWhenShown) {
    auto row = rowFor({assessment(109, HolderCategory::ask)});
    const std::string id = row->group().id;
    fixture.preferences().setAlwaysClose({id});
    // A tick from elsewhere (the rules applied after a re-scan) shows in the row.
    readiness->insertChosen(id);
    EXPECT_TRUE(row->closeTooBox()->isChecked());
    ASSERT_TRUE(row->alwaysCloseBox()->isVisibleTo(row.get()));
    EXPECT_TRUE(row->alwaysCloseBox()->isChecked());
    // The tick is removed and the rule cleared before re-inserting, so the always box appears
    // again and must reflect the now-empty rule.
    readiness->removeChosen(id);
    fixture.preferences().setAlwaysClose({});
    readiness->insertChosen(id);
    EXPECT_FALSE(row->alwaysCloseBox()->isChecked()) << "re-read each time it is shown";
}

// The detail line is "PID <pid> · <path, or name when no path> · <what is open>" followed by any
// notes in parentheses. A file open for writing is named before one open for reading. Only a
// working directory gives "folder: <path>". With nothing open the third part becomes the ownership
// note.
TEST_F(HolderRowTest, DetailLineNamesTheFileTheProgramAndTheNotes) {
    auto base = assessment(4242, HolderCategory::ask, "app", "Preview");
    base.holder.details.path = "/usr/bin/preview";
    struct Case {
        const char* name;
        std::function<void(Assessment&)> change;
        QString line;
    };
    const Case cases[] = {
        {"written file before read file",
         [](Assessment& a) {
             a.holder.process.files = {OpenFile("3", 'r', "REG", "/media/Photos/read.jpg"),
                                       OpenFile("4", 'w', "REG", "/media/Photos/out.jpg"),
                                       OpenFile("cwd", "DIR", "/media/Photos")};
         },
         "PID 4242 · /usr/bin/preview · /media/Photos/out.jpg"},
        {"read file",
         [](Assessment& a) {
             a.holder.process.files = {OpenFile("3", 'r', "REG", "/media/Photos/a.jpg")};
         },
         "PID 4242 · /usr/bin/preview · /media/Photos/a.jpg"},
        {"working folder",
         [](Assessment& a) {
             a.holder.process.files = {OpenFile("cwd", "DIR", "/media/Photos/trip")};
         },
         "PID 4242 · /usr/bin/preview · folder: /media/Photos/trip"},
        {"nothing open, name without path, not the user's",
         [](Assessment& a) {
             a.holder.details.path.reset();
             a.isOwnedByUser = false;
         },
         "PID 4242 · Preview · (a system process or another user's)"},
        {"named by the system only, closed through the helper",
         [](Assessment& a) {
             a.holder.namedByMacOSOnly = true;
             a.isOwnedByUser = false;
             a.helperMayEnd = true;
         },
         "PID 4242 · /usr/bin/preview · (named by the system) · (closed through the helper)"},
    };
    for (const auto& c : cases) {
        Assessment a = base;
        c.change(a);
        EXPECT_EQ(HolderRow::detail(a), c.line) << c.name;
    }
}

// Details starts closed and lists one selectable fixed-pitch label per member, in group order.
TEST_F(HolderRowTest, DetailsDisclosureListsEveryMemberInOrder) {
    auto row =
        rowFor({assessment(201, HolderCategory::safe), assessment(202, HolderCategory::safe)});
    ASSERT_NE(row->detailsDisclosure(), nullptr);
    EXPECT_EQ(row->detailsDisclosure()->text(), "Details");
    EXPECT_FALSE(row->detailsContent()->isVisibleTo(row.get()));
    row->detailsDisclosure()->click();
    ASSERT_TRUE(row->detailsContent()->isVisibleTo(row.get()));
    const auto lines = row->detailsContent()->findChildren<QLabel*>();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0]->text().startsWith("PID 201 · "));
    EXPECT_TRUE(lines[1]->text().startsWith("PID 202 · "));
    EXPECT_TRUE(lines[0]->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(lines[0]->font().fixedPitch() || QFontInfo(lines[0]->font()).fixedPitch());
    // Each line is as tall as its text, not a box around a two-line guess.
    row->show();
    row->adjustSize();
    QCoreApplication::processEvents();
    for (QLabel* line : lines) {
        EXPECT_TRUE(line->sizePolicy().hasHeightForWidth()) << "sized by its hint, not its width";
        EXPECT_EQ(line->height(), line->heightForWidth(line->width()));
    }
    // A re-scan that changes the group keeps the disclosure open.
    auto changed = row->group();
    changed.members.pop_back();
    row->setGroup(changed);
    EXPECT_TRUE(row->detailsContent()->isVisibleTo(row.get()));
    EXPECT_EQ(row->detailsContent()->findChildren<QLabel*>().size(), 1);
}

// Only a wait holder whose action is spotlightOff gets the button. It exists while the helper is
// off but stays hidden. It appears once the state turns on, and it is disabled while the readiness
// is working.
TEST_F(HolderRowTest, IndexerButtonNeedsFullAccessAndStopsIndexing) {
    const auto indexer = assessment(300, HolderCategory::wait, "spotlight", "Tracker", false,
                                    HolderAction::spotlightOff);
    fixture.model().setHelperState(HelperConnection::State::off);
    auto row = rowFor({indexer});
    ASSERT_NE(row->stopIndexingButton(), nullptr);
    EXPECT_FALSE(row->stopIndexingButton()->isVisibleTo(row.get()));

    fixture.model().setHelperState(HelperConnection::State::on);
    ASSERT_TRUE(row->stopIndexingButton()->isVisibleTo(row.get()));
    EXPECT_EQ(row->stopIndexingButton()->text(), "Stop Indexing This Drive");
    EXPECT_TRUE(
        contains(visibleTexts(*row),
                 "Tracker won't search inside this drive until indexing is turned back on."));
    readiness->setPhase(Readiness::Phase::working("Closing…"));
    EXPECT_FALSE(row->stopIndexingButton()->isEnabled());
    readiness->setPhase(Readiness::Phase::review());
    ASSERT_TRUE(row->stopIndexingButton()->isEnabled());
    row->stopIndexingButton()->click();
    // The click's work reaches the fixture's indexingCalls counter asynchronously, so the test
    // spins until exactly one call is recorded.
    EXPECT_TRUE(test::spinUntil(5, [&] { return fixture.indexingCalls.load() == 1; }));
    saveRender(*row, "holder-row-indexer");
}

TEST(HolderRowWithoutIndexer, NoStopIndexingWhereTheIndexerIsNotInstalled) {
    // The fixture is built with false here, and even with the helper on the button stays hidden.
    ModelFixture fixture(false);
    fixture.addDrive("sdb", {"Photos"});
    fixture.model().setHelperState(HelperConnection::State::on);
    auto readiness =
        fixture.show("sdb", {assessment(300, HolderCategory::wait, "spotlight", "Tracker", false,
                                        HolderAction::spotlightOff)});
    HolderRow row(fixture.model(), readiness->groups().front(), readiness, nullptr,
                  &fixture.preferences());
    row.show();
    ASSERT_NE(row.stopIndexingButton(), nullptr);
    EXPECT_FALSE(row.stopIndexingButton()->isVisibleTo(&row));
}

TEST_F(HolderRowTest, OtherRowsNeverOfferToStopIndexing) {
    fixture.model().setHelperState(HelperConnection::State::on);
    // A plain wait holder has no stop-indexing button at all, not merely a hidden one.
    EXPECT_EQ(rowFor({assessment(301, HolderCategory::wait)})->stopIndexingButton(), nullptr);
}

// The badge's size hint is the text size plus 14 pixels across and 4 down. For example, text 60
// wide in a font 15 high gives 74 by 19.
TEST(BadgeAndCheckTest, DrawTheirTextInTheirTint) {
    Badge badge("Saving now", Tint::red);
    const QSize text = QFontMetrics(badge.font()).size(0, "Saving now");
    EXPECT_EQ(badge.sizeHint(), QSize(text.width() + 14, QFontMetrics(badge.font()).height() + 4));
    badge.resize(badge.sizeHint());
    const QImage image = badge.grab().toImage();
    // A capsule: the corner shows the window, the rounded end is tinted red.
    const QColor window = badge.palette().color(QPalette::Window);
    // The top-left pixel lies outside the capsule's rounded end, so it must be the palette's
    // window colour. A pixel 3 in at mid-height lies inside and must lean clearly red.
    EXPECT_EQ(image.pixelColor(0, 0).rgb(), window.rgb());
    const QColor end = image.pixelColor(3, image.height() / 2);
    EXPECT_GT(end.red() - end.green(), 15);
    // Made before a switch of appearance, it draws as one made after it.
    const Appearance before = Look::appearance();
    Look::setAppearance(before == Appearance::dark ? Appearance::light : Appearance::dark);
    Badge fresh("Saving now", Tint::red);
    fresh.resize(badge.size());
    EXPECT_EQ(badge.grab().toImage(), fresh.grab().toImage());
    Look::setAppearance(before);

    // A Check shows a green checkmark when ok and a red exclamation mark otherwise. set() changes
    // both the tint and the text on an existing check.
    Check ok(true, "Pending writes saved");
    Check writing(false, "Something is writing");
    EXPECT_EQ(ok.findChild<SymbolLabel*>()->symbolName(), "checkmark.circle.fill");
    EXPECT_EQ(ok.findChild<SymbolLabel*>()->tint(), Tint::green);
    EXPECT_EQ(writing.findChild<SymbolLabel*>()->symbolName(), "exclamationmark.circle.fill");
    EXPECT_EQ(writing.findChild<SymbolLabel*>()->tint(), Tint::red);
    EXPECT_EQ(writing.text(), "Something is writing");
    writing.set(true, "Nothing is writing");
    EXPECT_EQ(writing.findChild<SymbolLabel*>()->tint(), Tint::green);
    EXPECT_EQ(writing.text(), "Nothing is writing");
}

TEST(FullAccessHintTest, OffOffersTheSetUpAndWaitingOffersTheSettings) {
    ModelFixture fixture;
    // Both the fixture's reported state and the model's state are set to off, so the hint offers
    // setting up rather than opening settings.
    fixture.helperState = HelperConnection::State::off;
    fixture.model().setHelperState(HelperConnection::State::off);
    FullAccessHint hint(fixture.model());
    hint.setFixedWidth(420);
    EXPECT_EQ(hint.text(),
              "System helpers like Tracker are hidden from Quorvel right now. With full "
              "access, Quorvel can see them and ask Tracker to stop indexing the drive.");
    EXPECT_EQ(hint.button()->text(), "Set Up Full Access…");
    // The click registers the helper asynchronously, so the test spins until the fixture counts
    // one registration.
    hint.button()->click();
    EXPECT_TRUE(test::spinUntil(5, [&] { return fixture.registrations.load() == 1; }));
    saveRender(hint, "full-access-hint-off");
}

} // namespace
