/*
 * Tests Readiness for one drive. From a list of holder assessments it forms groups keyed
 * row|title, picks the primary button title, the list to close and the safe count, and keeps the
 * ticked groups. It also reports the waiting holders, whether something might be hiding, whether
 * nothing is writing, and whether a force eject is offered. The last tests check which setters
 * emit their change signals. Assessments come from test::assessment(id, category, row, title,
 * closable).
 */
#include "App/Model/Readiness.h"

#include "tests/support/ModelFakes.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using test::assessment;
using C = HolderCategory;

// A drive with a single volume, which is enough here since only the assessments vary.
Drive oneDrive() {
    Volume v;
    v.name = "Stick";
    v.mountPath = "/media/Stick";
    return Drive("sdx", {v});
}

// Sets the holder's app name, which the writer title uses, as in Waiting for Files below.
Assessment withApp(Assessment a, std::string app) {
    a.holder.details.appName = std::move(app);
    return a;
}

// Marks the holder as another user's; helperMayEnd decides whether it still counts as waiting.
Assessment otherUser(Assessment a, bool helperMayEnd = false) {
    a.isOwnedByUser = false;
    a.helperMayEnd = helperMayEnd;
    return a;
}

// One row of the title table: the ticked group ids, the expected button title, the toClose size
// and the safeCount.
struct TitleCase {
    const char* name;
    std::vector<Assessment> assessments;
    std::set<std::string> chosen;
    std::string title;
    size_t toClose;
    int safe;
};

TEST(Readiness, PrimaryTitleAndCloseList) {
    const auto safe1 = assessment(1, C::safe, "preview", "Preview");
    const auto safe2 = assessment(2, C::safe, "preview", "Preview");
    const auto ask = assessment(3, C::ask, "editor", "Editor");
    const auto writer = withApp(assessment(4, C::block, "copy", "Copy", false), "Files");
    const auto self = assessment(5, C::self, "shell", "Terminal", false);
    const auto safeUnclosable = assessment(6, C::safe, "preview", "Preview", false);
    // A closable safe holder is closed without a tick, and an ask holder only when its group is
    // ticked. A writer outranks everything, titled Waiting for its app name or, lacking one, proc
    // and its id. A self holder turns the title to Check Again while closable neighbours still
    // count.
    const std::vector<TitleCase> cases = {
        {"nothing", {}, {}, "Try Again", 0, 0},
        {"one safe, no tick needed", {safe1}, {}, "Close the Safe One & Eject", 1, 1},
        {"two safe, ask unticked", {safe1, safe2, ask}, {}, "Close 2 Safe Ones & Eject", 2, 2},
        {"two safe and a ticked ask",
         {safe1, safe2, ask},
         {"editor|Editor"},
         "Close 3 & Eject",
         3,
         2},
        {"only a ticked ask", {ask}, {"editor|Editor"}, "Close 1 & Eject", 1, 0},
        {"unticked ask", {ask}, {}, "Try Again", 0, 0},
        {"safe but not closable", {safeUnclosable}, {}, "Try Again", 0, 0},
        {"writer wins over everything", {safe1, writer, self}, {}, "Waiting for Files", 1, 1},
        {"writer without app name",
         {assessment(7, C::block, "dd", "dd", false)},
         {},
         "Waiting for proc7",
         0,
         0},
        {"self wins over closable", {safe1, self}, {}, "Check Again", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Readiness r(oneDrive(), c.assessments, false);
        r.setChosen(c.chosen);
        EXPECT_EQ(r.primaryTitle(), c.title);
        EXPECT_EQ(r.toClose().size(), c.toClose);
        EXPECT_EQ(r.safeCount(), c.safe);
    }
}

TEST(Readiness, EmptyReadinessHasNothingToShow) {
    for (bool saw : {false, true}) {
        Readiness r(oneDrive(), {}, saw);
        EXPECT_TRUE(r.groups().empty());
        EXPECT_TRUE(r.writers().empty());
        EXPECT_TRUE(r.waiting().empty());
        EXPECT_TRUE(r.toClose().empty());
        EXPECT_EQ(r.mightBeHiding(), !saw);
    }
}

TEST(Readiness, GroupsSplitByRowAndTitleInFirstSeenOrder) {
    const auto a = assessment(1, C::ask, "row", "Alpha");
    const auto b = assessment(2, C::ask, "row", "Beta");
    const auto c = assessment(3, C::safe, "other", "Alpha");
    auto a2 = assessment(4, C::wait, "row", "Alpha", false);
    // a and a2 share row|Alpha though their categories differ. c has the title Alpha but another
    // row, so it forms its own group after b.
    Readiness r(oneDrive(), {a, b, c, a2}, false);
    const auto groups = r.groups();
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].id, "row|Alpha");
    EXPECT_EQ(groups[0].members, (std::vector<Assessment>{a, a2}));
    EXPECT_EQ(groups[0].category, C::ask); // the first member decides
    EXPECT_EQ(groups[1].id, "row|Beta");
    EXPECT_EQ(groups[2].id, "other|Alpha");
    // A group with one closable member counts as closable beside an unclosable one; a group of a2
    // alone does not.
    EXPECT_TRUE(groups[0].closable());
    EXPECT_FALSE((HolderGroup{"x|y", "x", "y", C::ask, "", {a2}}.closable()));
}

TEST(Readiness, RulesTickOnlyClosableAskGroups) {
    const auto ask = assessment(1, C::ask, "editor", "Editor");
    const auto safe = assessment(2, C::safe, "preview", "Preview");
    const auto askNoClose = assessment(3, C::ask, "sync", "Sync", false);
    Readiness r(oneDrive(), {ask, safe, askNoClose}, false);
    // Only editor|Editor is a closable ask group: preview is safe, sync can't be closed and gone
    // is not present.
    r.applyRules({"editor|Editor", "preview|Preview", "sync|Sync", "gone|Gone"});
    EXPECT_EQ(r.chosen(), (std::set<std::string>{"editor|Editor"}));
    // Nothing is ever removed by a rule, and a tick survives the group's absence.
    r.insertChosen("gone|Gone");
    r.setAssessments({safe});
    r.applyRules({});
    EXPECT_EQ(r.chosen(), (std::set<std::string>{"editor|Editor", "gone|Gone"}));
    // With ask back, its kept tick joins the safe holder, which needs none, so two are to be
    // closed.
    r.setAssessments({ask, safe});
    EXPECT_EQ(r.toClose().size(), 2u);
}

TEST(Readiness, WaitingAndMightBeHiding) {
    const auto waiter = assessment(1, C::wait, "backup", "Backup", false);
    const auto foreignUnreachable = otherUser(assessment(2, C::ask, "x", "X"));
    const auto foreignReachable = otherUser(assessment(3, C::ask, "y", "Y"), true);
    const auto foreignWriter = otherUser(assessment(4, C::block, "w", "W", false));
    const auto mine = assessment(5, C::ask, "z", "Z");
    Readiness r(oneDrive(), {waiter, foreignUnreachable, foreignReachable, foreignWriter, mine},
                false);
    // Waiting holds the wait holder and the other user's holder that no helper may end; the
    // reachable foreign holder and the foreign writer are left out.
    EXPECT_EQ(r.waiting(), (std::vector<Assessment>{waiter, foreignUnreachable}));
    // Other users' holders were seen and the look was not whole, so something might be hiding. A
    // list of only the user's own holders does not raise it even then.
    EXPECT_TRUE(r.mightBeHiding());
    r.setSawEverything(true);
    EXPECT_FALSE(r.mightBeHiding());
    Readiness own(oneDrive(), {mine}, false);
    EXPECT_FALSE(own.mightBeHiding());
}

// "Nothing is writing" needs a whole look; the force eject also a failed attempt.
TEST(Readiness, NothingWritingAndForceNeedAWholeLookWithoutWriters) {
    struct Case {
        bool writer, cutShort, attempted;
        bool nothingWriting, forceOffered;
    };
    // The columns are: writer present, look cut short, eject attempted, expected nothingWriting,
    // expected forceOffered. Nothing is writing only without a writer and after a whole look; the
    // force eject also needs an attempt.
    for (const auto& c : std::vector<Case>{
             {false, false, false, true, false},
             {false, false, true, true, true},
             {true, false, true, false, false},
             {false, true, true, false, false},
             {true, true, true, false, false},
         }) {
        std::vector<Assessment> found = {assessment(1, C::safe, "p", "P")};
        if (c.writer)
            found.push_back(assessment(2, C::block, "writing", "Copy", false));
        Readiness r(oneDrive(), found, false);
        if (c.cutShort)
            r.setIncomplete("lsof ran out of time");
        r.setAttempted(c.attempted);
        EXPECT_EQ(r.nothingWriting(), c.nothingWriting) << c.writer << c.cutShort << c.attempted;
        EXPECT_EQ(r.forceOffered(), c.forceOffered) << c.writer << c.cutShort << c.attempted;
    }
}

// "Refused" describes the note: the same note again keeps it, any other note ends it.
TEST(Readiness, RefusedLastsAsLongAsItsNote) {
    test::app();
    Readiness r(oneDrive(), {}, false);
    int heard = 0;
    // refusedChanged fires for the first setRefused(true), the different note clearing it, true
    // again, and the null note clearing it, giving 4. The repeated true and the repeated note add
    // none.
    QObject::connect(&r, &Readiness::refusedChanged, [&] { ++heard; });
    r.setNote("The system couldn't eject it: not allowed");
    r.setRefused(true);
    r.setRefused(true);
    r.setNote("The system couldn't eject it: not allowed");
    EXPECT_TRUE(r.refused());
    r.setNote("Even a force eject was refused. Try again in a moment.");
    EXPECT_FALSE(r.refused());
    r.setNote("The system couldn't eject it: not allowed");
    r.setRefused(true);
    r.setNote(std::nullopt);
    EXPECT_FALSE(r.refused());
    EXPECT_EQ(heard, 4);
}

TEST(Readiness, NotifiesOnlyOnRealChangesButAlwaysOnChosenEdits) {
    test::app();
    Readiness r(oneDrive(), {assessment(1, C::ask, "a", "A")}, false);
    std::map<std::string, int> heard;
    QObject::connect(&r, &Readiness::phaseChanged, [&] { ++heard["phase"]; });
    QObject::connect(&r, &Readiness::noteChanged, [&] { ++heard["note"]; });
    QObject::connect(&r, &Readiness::assessmentsChanged, [&] { ++heard["assessments"]; });
    QObject::connect(&r, &Readiness::chosenChanged, [&] { ++heard["chosen"]; });
    QObject::connect(&r, &Readiness::attemptedChanged, [&] { ++heard["attempted"]; });

    // review emits nothing, so it is the starting phase. The two working phases with different
    // texts count, but the repeat does not, giving 2.
    r.setPhase(Readiness::Phase::review());
    r.setPhase(Readiness::Phase::working("Checking…"));
    r.setPhase(Readiness::Phase::working("Checking…"));
    r.setPhase(Readiness::Phase::working("Force ejecting…"));
    // The note x and then null each count, while the repeated x does not, giving 2.
    r.setNote("x");
    r.setNote("x");
    r.setNote(std::nullopt);
    r.setAssessments({assessment(1, C::ask, "a", "A")});
    r.setAttempted(false);
    // These four chosen calls must yield three chosenChanged signals.
    r.setChosen({});
    r.insertChosen("a|A");
    r.insertChosen("a|A");
    r.removeChosen("b|B");
    EXPECT_EQ(heard, (std::map<std::string, int>{{"phase", 2}, {"note", 2}, {"chosen", 3}}));
}

} // namespace
} // namespace quorvel
