#include "App/Model/AppModel.h"

#include "App/Model/DetailsWorkflow.h"
#include "tests/support/ModelFakes.h"
#include "tests/support/TestSupport.h"

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::assessment;
using test::Posted;
using C = HolderCategory;
using State = HelperConnection::State;
using Phase = Readiness::Phase;

class AppModelTest : public ::testing::Test {
protected:
    test::FakeDrives drives;
    std::shared_ptr<test::FakeEjector> ejector = std::make_shared<test::FakeEjector>(drives);
    test::FakeHolders holders;
    std::shared_ptr<test::EndingControl> control = std::make_shared<test::EndingControl>();
    std::shared_ptr<test::RecordingNotifier> notifier = std::make_shared<test::RecordingNotifier>();
    std::vector<std::string> presenterCalls;
    std::filesystem::path folder;
    std::shared_ptr<Preferences> prefs;
    std::mutex logMutex;
    std::vector<std::string> logLines;
    std::set<int32_t> alive;
    std::mutex helperMutex;
    std::deque<State> states; // answered in turn by the helper's state; the last one repeats
    std::pair<State, std::optional<std::string>> registerAnswer{State::on, std::nullopt};
    std::map<std::string, std::pair<bool, std::string>> indexingAnswers;
    std::shared_ptr<Ejecting> ownEjector; // in place of the scripted one
    std::function<State()> ownState;      // in place of `states`
    AppModel::Timings timings{20ms, 5ms}; // short waits of the workflows
    std::unique_ptr<AppModel> model;

    void SetUp() override {
        test::app();
        folder = std::filesystem::temp_directory_path() /
                 ("appmodel-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        prefs = std::make_shared<Preferences>(folder);
        states = {State::on};
    }
    void TearDown() override {
        model.reset();
        std::filesystem::remove_all(folder);
    }

    AppModel& make() {
        AppModel::Services s;
        auto executor = std::make_shared<QtMainExecutor>();
        s.monitor = drives.monitor(executor);
        s.ejector = ownEjector ? ownEjector : ejector;
        s.scan = holders.scan();
        s.classify = holders.classify();
        s.control = [this](const std::vector<std::string>&) { return control; };
        s.ancestry = [](int32_t) { return std::set<int32_t>{}; };
        s.resolverSleep = [](double) {};
        s.log = [this](const std::string& line) {
            std::lock_guard lock(logMutex);
            logLines.push_back(line);
        };
        s.preferences = prefs;
        s.helper.state = [this] {
            if (ownState)
                return ownState();
            std::lock_guard lock(helperMutex);
            State front = states.front();
            if (states.size() > 1)
                states.pop_front();
            return front;
        };
        s.helper.registerHelper = [this](bool) { return registerAnswer; };
        s.helper.setSpotlight = [this](bool, const std::string& path) {
            auto it = indexingAnswers.find(path);
            return it == indexingAnswers.end() ? std::pair<bool, std::string>{true, ""}
                                               : it->second;
        };
        s.isAlive = [this](int32_t pid) { return alive.contains(pid); };
        s.now = [] { return Preferences::Date(std::chrono::seconds(1'700'000'000)); };
        s.notifier = notifier;
        s.presenter = [this](AppModel&) {
            return std::make_unique<test::RecordingPresenter>(presenterCalls);
        };
        s.timings = timings;
        model = std::make_unique<AppModel>(true, std::move(s));
        return *model;
    }

    Drive drive(const std::string& id) {
        for (auto& d : Drive::group(model->monitor().volumes()))
            if (d.id == id)
                return d;
        ADD_FAILURE() << "no drive " << id;
        return Drive(id, {Volume{}});
    }

    // Runs an asynchronous operation of the model to its end.
    void run(const std::function<void(AppModel::Done)>& op) {
        bool done = false;
        op([&] { done = true; });
        ASSERT_TRUE(test::spinUntil(5, [&] { return done; }));
    }
    void eject(const std::string& id) {
        run([&](auto done) { model->eject(drive(id), done); });
    }
    // Ejects a drive the ejector calls busy, so that the model shows it.
    std::shared_ptr<Readiness> show(const std::string& id, std::vector<Assessment> found,
                                    std::optional<int32_t> dissenter = std::nullopt) {
        holders.set(drive(id).mountPath(), std::move(found));
        ejector->script(id, {EjectResult::busy(dissenter)});
        eject(id);
        return model->readiness();
    }
    std::vector<std::string> log() {
        std::lock_guard lock(logMutex);
        return logLines;
    }
};

TEST_F(AppModelTest, EjectingAFreeDriveMarksItBusyThenPostsOneNotification) {
    drives.add("sdb", {"Stick"});
    make();
    EXPECT_EQ(notifier->setUps, 1);
    std::vector<std::set<std::string>> busySeen;
    QObject::connect(model.get(), &AppModel::busyChanged,
                     [&] { busySeen.push_back(model->busy()); });
    bool done = false;
    model->eject(drive("sdb"), [&] { done = true; });
    model->eject(drive("sdb")); // a second press while the first runs
    ASSERT_TRUE(test::spinUntil(5, [&] { return done; }));
    EXPECT_EQ(ejector->calls(), (std::vector<std::string>{"sdb"}));
    EXPECT_EQ(notifier->posted, (std::vector<Posted>{{"“Stick” is safe to unplug", {}}}));
    EXPECT_EQ(busySeen, (std::vector<std::set<std::string>>{{"sdb"}, {}}));
    EXPECT_TRUE(model->monitor().volumes().empty());
}

TEST_F(AppModelTest, SingleEjectOutcomesBecomeNotifications) {
    struct Case {
        const char* name;
        std::vector<std::string> labels;
        EjectResult result;
        Posted posted;
        bool gone;
    };
    const std::vector<Case> cases = {
        {"two volumes",
         {"Alpha", "Beta"},
         EjectResult::ejected(),
         {"“Alpha and Beta” are safe to unplug", {}},
         true},
        {"two volumes failed",
         {"Alpha", "Beta"},
         EjectResult::failed("device went away"),
         {"Couldn't eject “Alpha and Beta”", "device went away"},
         false},
        {"already gone",
         {"Stick"},
         EjectResult::notMounted(),
         {"“Stick” is safe to unplug", {}},
         true},
        {"failed",
         {"Stick"},
         EjectResult::failed("device went away"),
         {"Couldn't eject “Stick”", "device went away"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drives.add("sdb", c.labels);
        notifier->posted.clear();
        make();
        ejector->script("sdb", {c.result});
        eject("sdb");
        EXPECT_EQ(notifier->posted, (std::vector<Posted>{c.posted}));
        EXPECT_EQ(model->monitor().volumes().empty(), c.gone);
        EXPECT_FALSE(model->readiness());
        drives.remove("sdb");
    }
}

TEST_F(AppModelTest, BusyDriveIsExplainedAndShownWithRulesApplied) {
    drives.add("sdb", {"Stick"});
    prefs->setAlwaysClose({"editor|Editor"});
    make();
    const auto found = std::vector<Assessment>{assessment(7, C::ask, "editor", "Editor"),
                                               assessment(8, C::safe, "preview", "Preview")};
    std::vector<std::set<std::string>> busyAtShow;
    QObject::connect(model.get(), &AppModel::readinessChanged,
                     [&] { busyAtShow.push_back(model->busy()); });
    auto r = show("sdb", found, 4242);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->assessments(), found);
    EXPECT_EQ(r->chosen(), (std::set<std::string>{"editor|Editor"}));
    EXPECT_EQ(r->primaryTitle(), "Close 2 & Eject");
    EXPECT_EQ(r->phase(), Phase::review());
    EXPECT_FALSE(r->note());
    EXPECT_EQ(holders.dissenters(), (std::vector<std::optional<int32_t>>{4242}));
    EXPECT_EQ(presenterCalls, (std::vector<std::string>{"show"}));
    // The drive stays busy for the whole explanation and is released after it.
    EXPECT_EQ(busyAtShow, (std::vector<std::set<std::string>>{{"sdb"}}));
    EXPECT_TRUE(model->busy().empty());
    EXPECT_TRUE(notifier->posted.empty());
}

// Busy with nothing in sight: a root look saw everything, so a system helper lets go soon; a look
// as the user cannot see other users' or the system's programs, so it says so and vouches for no
// writer, not even in the force eject's log line.
TEST_F(AppModelTest, BusyDriveWithNoVisibleHolderGetsANoteByWhatTheLookCouldSee) {
    const struct {
        std::string id;
        bool sawEverything;
        std::string note;
        bool checkWhole;
        std::string logged;
    } cases[] = {
        {"sdb", true,
         "Nothing visible is holding it. It's probably a system helper (often Tracker) that lets "
         "go in a few seconds.",
         true, "FORCE eject /media/Seen (user confirmed; nothing was writing)"},
        {"sdc", false,
         "Nothing Quorvel can see is holding it, so another user's program or a system helper "
         "holds it. With full access, Quorvel would show which.",
         false, "FORCE eject /media/Unseen (user confirmed; writing not checked)"},
    };
    drives.add("sdb", {"Seen"});
    drives.add("sdc", {"Unseen"});
    make();
    for (const auto& c : cases) {
        holders.set(drive(c.id).mountPath(), {}, c.sawEverything);
        ejector->script(c.id, {EjectResult::busy()});
        eject(c.id);
        auto r = model->readiness();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->note(), c.note);
        EXPECT_EQ(r->primaryTitle(), "Try Again");
        EXPECT_EQ(r->writerCheckWhole(), c.checkWhole);
        EXPECT_EQ(r->nothingWriting(), c.checkWhole);
        r->setAttempted(true);
        ASSERT_TRUE(r->forceOffered());
        ejector->script(c.id, {EjectResult::ejected()});
        run([&](auto done) { model->forceEject(done); });
        ASSERT_FALSE(log().empty());
        EXPECT_EQ(log().back(), c.logged);
    }
}

// What the ejector named as holding the drive is the window's note, in place of the guess.
TEST_F(AppModelTest, BusyDriveHeldPastItsMountsSaysWhatHoldsIt) {
    drives.add("sdb", {"Stick"});
    make();
    EjectResult held = EjectResult::busy(77);
    held.holds = {"its device /dev/sdb is open in dd (pid 77)"};
    ejector->script("sdb", {held});
    eject("sdb");
    ASSERT_TRUE(model->readiness());
    EXPECT_EQ(model->readiness()->note(), "Its device /dev/sdb is open in dd (pid 77).");
}

TEST_F(AppModelTest, FinishingTheShownDriveClearsItAndMovesTheQueueButOtherDrivesDoNot) {
    drives.add("sdb", {"Shown"});
    drives.add("sdc", {"Other"});
    drives.add("sdd", {"Queued"});
    make();
    auto r = show("sdb", {assessment(1, C::safe, "p", "P")});
    model->setQueued({drive("sdd")});
    eject("sdc");
    EXPECT_EQ(model->readiness(), r);
    EXPECT_EQ(model->queued().size(), 1u);

    run([&](auto done) { model->closeAndEject(done); });
    EXPECT_FALSE(model->readiness());
    EXPECT_EQ(presenterCalls, (std::vector<std::string>{"show", "orderOut"}));
    EXPECT_TRUE(model->queued().empty());
    // The queued drive's notice follows its eject's answer, which may come after the list empties.
    ASSERT_TRUE(test::spinUntil(
        5, [&] { return model->monitor().volumes().empty() && notifier->titles().size() >= 3; }));
    EXPECT_EQ(notifier->titles(),
              (std::vector<std::string>{"“Other” is safe to unplug", "“Shown” is safe to unplug",
                                        "“Queued” is safe to unplug"}));
}

TEST_F(AppModelTest, RescanKeepsASystemNamedHolderOnlyWhileItLives) {
    drives.add("sdb", {"Stick"});
    make();
    auto named = assessment(50, C::ask, "x", "X");
    named.holder.namedByMacOSOnly = true;
    const auto seen = assessment(51, C::ask, "y", "Y");
    auto r = show("sdb", {seen, named}, 50);
    const auto path = drive("sdb").mountPath();
    holders.set(path, {seen}); // the fresh scans no longer see the named process

    struct Case {
        const char* name;
        bool alive;
        std::optional<int32_t> dissenter;
        std::vector<Assessment> expected;
    };
    const std::vector<Case> cases = {
        {"alive, no dissenter", true, std::nullopt, {seen, named}},
        {"alive, dissenter named", true, 99, {seen}},
        {"exited", false, std::nullopt, {seen}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        r->setAssessments({seen, named});
        alive = c.alive ? std::set<int32_t>{50} : std::set<int32_t>{};
        ejector->script("sdb", {EjectResult::busy(c.dissenter)});
        run([&](auto done) { model->checkAgain(done); });
        EXPECT_EQ(r->assessments(), c.expected);
        EXPECT_EQ(holders.dissenters().back(), c.dissenter);
    }
}

TEST_F(AppModelTest, RescanAppliesRulesAddedMeanwhile) {
    drives.add("sdb", {"Stick"});
    make();
    auto r = show("sdb", {assessment(1, C::ask, "editor", "Editor")});
    EXPECT_TRUE(r->chosen().empty());
    prefs->setAlwaysClose({"editor|Editor"});
    ejector->script("sdb", {EjectResult::busy()});
    run([&](auto done) { model->checkAgain(done); });
    EXPECT_EQ(r->chosen(), (std::set<std::string>{"editor|Editor"}));
}

TEST_F(AppModelTest, WritersWatchRescansWhileIdleAndEndsWhenNothingWrites) {
    drives.add("sdb", {"Stick"});
    make();
    const auto writer = assessment(3, C::block, "cp", "Copy", false);
    auto r = show("sdb", {writer});
    EXPECT_TRUE(r->watching());
    const int before = holders.scans();
    ASSERT_TRUE(test::spinUntil(5, [&] { return holders.scans() >= before + 2; }));

    // A running action is left alone: the watch keeps going but does not scan.
    r->setPhase(Phase::working("Checking…"));
    const int paused = holders.scans();
    // Every pass of the watch due in the next seven periods comes before this timer.
    ASSERT_TRUE(test::spinPast(7 * 20ms));
    EXPECT_LE(holders.scans(), paused + 1); // at most the scan already on its way
    EXPECT_TRUE(r->watching());

    r->setPhase(Phase::review());
    holders.set(drive("sdb").mountPath(), {});
    ASSERT_TRUE(test::spinUntil(5, [&] { return !r->watching(); }));
    EXPECT_TRUE(r->assessments().empty());
}

TEST_F(AppModelTest, WritersWatchOfAReplacedDriveEndsAtItsNextPass) {
    drives.add("sdb", {"First"});
    drives.add("sdc", {"Second"});
    make();
    auto first = show("sdb", {assessment(3, C::block, "cp", "Copy", false)});
    EXPECT_TRUE(first->watching());
    auto second = show("sdc", {assessment(4, C::safe, "p", "P")});
    EXPECT_EQ(model->readiness(), second);
    ASSERT_TRUE(test::spinUntil(5, [&] { return !first->watching(); }));
    EXPECT_FALSE(second->watching()); // nothing writes there
}

TEST_F(AppModelTest, CloseAndEjectShowsWhatItDoesAndFinishes) {
    struct Case {
        const char* name;
        std::vector<Assessment> found;
        std::string progress;
    };
    const std::vector<Case> cases = {
        {"nothing to close", {}, "Waiting for the system to let go…"},
        {"one", {assessment(1, C::safe, "p", "P")}, "Closing 1 program and ejecting…"},
        {"three",
         {assessment(1, C::safe, "p", "P"), assessment(2, C::safe, "p", "P"),
          assessment(3, C::safe, "q", "Q")},
         "Closing 3 programs and ejecting…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drives.add("sdb", {"Stick"});
        make();
        auto r = show("sdb", c.found);
        std::vector<std::string> phases;
        QObject::connect(r.get(), &Readiness::phaseChanged, [&] {
            phases.push_back(r->phase().isWorking() ? r->phase().text() : "review");
        });
        run([&](auto done) { model->closeAndEject(done); });
        EXPECT_EQ(phases, (std::vector<std::string>{c.progress, "review"}));
        EXPECT_FALSE(model->readiness());
        for (const auto& a : c.found)
            EXPECT_TRUE(control->ended.contains(a.id()));
        EXPECT_EQ(notifier->titles().back(), "“Stick” is safe to unplug");
    }
}

TEST_F(AppModelTest, CloseAndEjectThatStaysBusyExplainsWhatDidNotClose) {
    drives.add("sdb", {"Stick"});
    make();
    const auto a = assessment(1, C::safe, "p", "P", true, "Pages");
    const auto b = assessment(2, C::safe, "q", "Q");
    auto r = show("sdb", {a, b});
    control->stubborn = {1, 2};
    ejector->always("sdb", EjectResult::busy(1));
    run([&](auto done) { model->closeAndEject(done); });
    EXPECT_EQ(model->readiness(), r);
    EXPECT_TRUE(r->attempted());
    EXPECT_EQ(r->phase(), Phase::review());
    EXPECT_EQ(r->note(), "Pages and 1 more didn't close yet. It may be asking you to save "
                         "something; check its window.");
    EXPECT_EQ(holders.dissenters().back(), 1);

    ejector->always("sdb", EjectResult::failed("I/O error"));
    r->setNote("old");
    run([&](auto done) { model->closeAndEject(done); });
    EXPECT_EQ(r->note(), "The system couldn't eject it: I/O error");
}

// The resolver's look before closing is cut short: nothing is closed, and once the drive stays
// busy the note says why, not that the programs didn't close.
TEST_F(AppModelTest, CloseAndEjectWhoseWriterCheckWasCutShortSaysSoAndClosesNothing) {
    drives.add("sdb", {"Stick"});
    make();
    auto r = show("sdb", {assessment(1, C::safe, "p", "P"), assessment(2, C::safe, "q", "Q")});
    ejector->always("sdb", EjectResult::busy(1));
    holders.cutShortNext(1, "lsof ran out of time"); // the resolver's look, not the window's
    run([&](auto done) { model->closeAndEject(done); });
    EXPECT_TRUE(control->ended.empty());
    EXPECT_EQ(model->readiness(), r);
    EXPECT_TRUE(r->attempted());
    EXPECT_FALSE(r->incomplete());
    EXPECT_EQ(r->note(), "Quorvel couldn't finish looking at what's using it (lsof ran out of "
                         "time), so it didn't close anything. Check again in a moment.");
    EXPECT_EQ(r->phase(), Phase::review());
    for (const auto& line : log())
        EXPECT_EQ(line.find(" pid "), std::string::npos) << line;

    ResolverReport::CutShortCheck kill{
        ResolverReport::CutShortCheck::Stage::beforeKilling, "lsof was ended by signal 9", {1}};
    EXPECT_EQ(DetailsWorkflow::cutShortCheckNote(kill),
              "Quorvel couldn't finish looking at what's using it (lsof was ended by signal 9), "
              "so it didn't force what was still open to quit. Check again in a moment.");
}

// A refusal that is not "busy" is the window's note and marks it refused, from each of the
// window's ejects; a busy answer ends it, and a cut-short look of the watch leaves the reason.
TEST_F(AppModelTest, RefusalsFromTheWindowShowTheReasonInsteadOfTheHolders) {
    const std::string reason = "udisks isn't running";
    const std::string note = "The system couldn't eject it: udisks isn't running";
    drives.add("sdb", {"Stick"});
    make();
    auto r = show("sdb", {});
    ASSERT_TRUE(r->note()); // nothing visible holds it: the helper note
    EXPECT_FALSE(r->refused());

    ejector->always("sdb", EjectResult::failed(reason));
    run([&](auto done) { model->checkAgain(done); });
    EXPECT_EQ(r->note(), note);
    EXPECT_TRUE(r->refused());
    run([&](auto done) { model->closeAndEject(done); });
    EXPECT_EQ(r->note(), note);
    EXPECT_TRUE(r->refused());
    EXPECT_TRUE(r->attempted());

    // The watch runs while the force is offered; its look is cut short, the reason stays.
    holders.set(drive("sdb").mountPath(), {}, false, "lsof ran out of time");
    const int scans = holders.scans();
    ASSERT_TRUE(test::spinUntil(5, [&] { return holders.scans() > scans && r->incomplete(); }));
    EXPECT_EQ(r->note(), note);
    EXPECT_TRUE(r->refused());
    holders.set(drive("sdb").mountPath(), {});
    ASSERT_TRUE(test::spinUntil(5, [&] { return !r->incomplete(); }));

    ejector->always("sdb", EjectResult::busy());
    run([&](auto done) { model->checkAgain(done); });
    EXPECT_FALSE(r->refused());
    EXPECT_FALSE(r->note());

    ejector->script("sdb", {EjectResult::failed(reason)});
    run([&](auto done) { model->forceEject(done); });
    EXPECT_EQ(r->note(), note);
    EXPECT_TRUE(r->refused());
}

TEST(AppModelNote, StillBusyNoteNamesWhatStayedOpen) {
    const auto a = assessment(1, C::safe, "p", "P", true, "Pages");
    const auto b = assessment(2, C::safe, "q", "Q");
    const auto c = assessment(3, C::safe, "r", "R");
    // A name from outside neither turns the note around nor steers it.
    const auto d = assessment(4, C::safe, "s", "S", true, "\u05d0\u05d1\u202e");
    const std::string tail = " didn't close yet. It may be asking you to save something; "
                             "check its window.";
    struct Case {
        std::vector<int32_t> stillOpen;
        std::string note;
    };
    const std::vector<Case> cases = {
        {{}, "It's still in use. Here's what's holding it now."},
        {{99}, "It's still in use. Here's what's holding it now."},
        {{2}, "proc2" + tail},
        {{3, 1}, "Pages and 1 more" + tail},
        {{1, 2, 3}, "Pages and 2 more" + tail},
        {{4}, "\u2068\u05d0\u05d1\ufffd\u2069" + tail},
    };
    for (const auto& cs : cases) {
        ResolverReport report;
        report.stillOpen = cs.stillOpen;
        EXPECT_EQ(DetailsWorkflow::stillBusyNote(report, {a, b, c, d}), cs.note);
    }
}

TEST_F(AppModelTest, FollowUpActionsRefuseWhenTheirConditionsFail) {
    drives.add("sdb", {"Stick"});
    make();
    // Nothing shown: nothing happens.
    run([&](auto done) { model->closeAndEject(done); });
    run([&](auto done) { model->checkAgain(done); });
    run([&](auto done) { model->forceEject(done); });
    run([&](auto done) { model->stopIndexing(done); });
    EXPECT_TRUE(ejector->calls().empty());

    auto r = show("sdb",
                  {assessment(3, C::block, "cp", "Copy", false), assessment(4, C::safe, "p", "P")});
    const auto calls = ejector->calls().size();
    r->setAttempted(true);
    run([&](auto done) { model->closeAndEject(done); }); // something writes
    run([&](auto done) { model->forceEject(done); });    // something writes
    r->setAssessments({assessment(4, C::safe, "p", "P")});
    r->setAttempted(false);
    run([&](auto done) { model->forceEject(done); }); // no failed attempt yet
    r->setPhase(Phase::working("Checking…"));
    run([&](auto done) { model->closeAndEject(done); });
    run([&](auto done) { model->checkAgain(done); });
    run([&](auto done) { model->stopIndexing(done); });
    EXPECT_EQ(ejector->calls().size(), calls);
    EXPECT_TRUE(control->ended.empty());
    EXPECT_EQ(r->phase(), Phase::working("Checking…"));
    EXPECT_TRUE(log().empty());
}

TEST_F(AppModelTest, CloseAndEjectWhileTheAppItselfHoldsOnlyChecksAgain) {
    drives.add("sdb", {"Stick"});
    make();
    auto r = show("sdb", {assessment(4, C::safe, "p", "P"),
                          assessment(5, C::self, "shell", "Terminal", false)});
    ejector->script("sdb", {EjectResult::busy(5)});
    r->setNote("earlier");
    run([&](auto done) { model->closeAndEject(done); });
    EXPECT_TRUE(control->ended.empty());
    EXPECT_EQ(ejector->calls(), (std::vector<std::string>{"sdb", "sdb"}));
    EXPECT_FALSE(r->note()); // a busy check clears the earlier note
    EXPECT_FALSE(r->attempted());
    EXPECT_EQ(holders.dissenters().back(), 5);
}

TEST_F(AppModelTest, ForceEjectLogsEveryMountPathAndReportsRefusal) {
    drives.add("sdb", {"Alpha", "Beta"});
    make();
    auto r = show("sdb", {assessment(4, C::ask, "p", "P")});
    r->setAttempted(true);
    ejector->script("sdb", {EjectResult::busy(), EjectResult::ejected()});
    run([&](auto done) { model->forceEject(done); });
    EXPECT_EQ(log(), (std::vector<std::string>{"FORCE eject /media/Alpha, /media/Beta (user "
                                               "confirmed; nothing was writing)"}));
    EXPECT_EQ(r->note(), "Even a force eject was refused. Try again in a moment.");
    EXPECT_EQ(r->phase(), Phase::review());
    run([&](auto done) { model->forceEject(done); });
    EXPECT_EQ(ejector->calls().back(), "sdb force");
    EXPECT_FALSE(model->readiness());
}

TEST_F(AppModelTest, LookCutShortNeverReadsAsNothingAndAWholeLookEndsTheWarning) {
    drives.add("sdb", {"Stick"});
    make();
    const auto path = drive("sdb").mountPath();
    const std::string why = "lsof ran out of time";
    holders.set(path, {}, false, why);
    ejector->script("sdb", {EjectResult::busy()});
    eject("sdb");
    auto r = model->readiness();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->incomplete(), why);
    // Not "nothing visible is holding it": the look may have missed the holder.
    EXPECT_EQ(r->note(), "Quorvel couldn't finish looking at what's using it (lsof ran out of "
                         "time), so this list may be missing something. Check again in a moment.");
    EXPECT_FALSE(r->nothingWriting());

    // A close-and-eject that stays busy behind another cut-short look: attempted, but no force.
    ejector->always("sdb", EjectResult::busy());
    run([&](auto done) { model->closeAndEject(done); });
    EXPECT_TRUE(r->attempted());
    EXPECT_EQ(r->note(), DetailsWorkflow::cutShortNote(why));
    EXPECT_FALSE(r->forceOffered());
    run([&](auto done) { model->forceEject(done); });
    const auto calls = ejector->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "sdb force"), 0);
    EXPECT_TRUE(log().empty());

    // Checked again with a whole look: the warning goes and the force may be offered.
    holders.set(path, {assessment(4, C::ask, "p", "P")});
    run([&](auto done) { model->checkAgain(done); });
    EXPECT_FALSE(r->incomplete());
    EXPECT_FALSE(r->note());
    EXPECT_TRUE(r->nothingWriting());
    EXPECT_TRUE(r->forceOffered());
}

// Force eject looks again right before forcing; only a whole look without a writer forces.
TEST_F(AppModelTest, ForceEjectForcesOnlyWhenAFreshLookFindsNothingWriting) {
    auto writing = assessment(9, C::ask, "editor", "Editor");
    writing.holder.process.files = {OpenFile("3", 'w', "REG", "/media/x/doc.txt")};
    struct Case {
        std::vector<Assessment> fresh;
        std::optional<std::string> incomplete;
        std::optional<std::string> note; // none: forced
    };
    const std::vector<Case> cases = {
        {{assessment(9, C::block, "writing", "Copy", false)},
         std::nullopt,
         "proc9 was writing to it, so Quorvel didn't force the eject. Wait until it's done, "
         "then try again."},
        {{writing},
         std::nullopt,
         "proc9 was writing to it, so Quorvel didn't force the eject. Wait until it's done, "
         "then try again."},
        {{assessment(4, C::ask, "p", "P")},
         "lsof ran out of time",
         "Quorvel couldn't finish looking at what's using it (lsof ran out of time), so it "
         "didn't force the eject. Check again in a moment."},
        {{assessment(4, C::ask, "p", "P")}, std::nullopt, std::nullopt},
    };
    const std::vector<std::string> ids = {"sdb", "sdc", "sdd", "sde"};
    for (size_t i = 0; i < cases.size(); ++i)
        drives.add(ids[i], {"Drive" + std::to_string(i)});
    make();
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string id = ids[i];
        auto r = show(id, {assessment(4, C::ask, "p", "P")});
        ASSERT_TRUE(r);
        r->setAttempted(true);
        holders.set(drive(id).mountPath(), c.fresh, false, c.incomplete);
        const auto logged = log().size();
        run([&](auto done) { model->forceEject(done); });
        const auto calls = ejector->calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), id + " force"), c.note ? 0 : 1) << i;
        if (c.note) {
            // Nothing forced and nothing logged; the window shows what the look found.
            EXPECT_EQ(log().size(), logged) << i;
            EXPECT_EQ(model->readiness(), r) << i;
            EXPECT_EQ(r->note(), c.note) << i;
            EXPECT_EQ(r->assessments(), c.fresh) << i;
            EXPECT_EQ(r->phase(), Phase::review()) << i;
            EXPECT_TRUE(r->watching()) << i;
        } else {
            EXPECT_EQ(log().size(), logged + 1) << i;
            EXPECT_FALSE(model->readiness()) << i;
        }
        model->setReadiness(nullptr);
    }
}

TEST_F(AppModelTest, WhileForceIsOfferedTheWatchShowsAWriterThatStartsLater) {
    drives.add("sdb", {"Stick"});
    make();
    const auto path = drive("sdb").mountPath();
    const auto reader = assessment(4, C::ask, "p", "P");
    auto r = show("sdb", {reader});
    // Nothing writes and nothing was attempted: no watch, so an idle app stays idle.
    EXPECT_FALSE(r->watching());

    ejector->always("sdb", EjectResult::busy());
    run([&](auto done) { model->closeAndEject(done); });
    ASSERT_TRUE(r->forceOffered());
    EXPECT_TRUE(r->watching());

    // A writer starts: the window learns it without a click, and the offer goes.
    holders.set(path, {reader, assessment(9, C::block, "writing", "Copy", false)});
    ASSERT_TRUE(test::spinUntil(5, [&] { return !r->writers().empty(); }));
    EXPECT_FALSE(r->forceOffered());
    // It finishes: the watch goes on while the window offers the force again.
    holders.set(path, {reader});
    ASSERT_TRUE(test::spinUntil(5, [&] { return r->writers().empty(); }));
    EXPECT_TRUE(r->forceOffered());
    EXPECT_TRUE(r->watching());

    // The drive leaves the window: the watch ends.
    model->setReadiness(nullptr);
    ASSERT_TRUE(test::spinUntil(5, [&] { return !r->watching(); }));
}

TEST_F(AppModelTest, StopIndexingThatFailsOnOneVolumeChangesNothingElse) {
    drives.add("sdb", {"Alpha", "Beta"});
    indexingAnswers["/media/Beta"] = {false, "The helper didn't answer."};
    make();
    auto r = show("sdb", {assessment(4, C::safe, "tracker", "Tracker")});
    const auto calls = ejector->calls().size();
    run([&](auto done) { model->stopIndexing(done); });
    EXPECT_EQ(log(),
              (std::vector<std::string>{
                  "indexing off /media/Alpha via helper → ok",
                  "indexing off /media/Beta via helper → failed: The helper didn't answer."}));
    EXPECT_EQ(r->note(), "Tracker didn't stop: The helper didn't answer.");
    EXPECT_EQ(r->phase(), Phase::review());
    EXPECT_TRUE(prefs->spotlightOff().empty());
    EXPECT_EQ(ejector->calls().size(), calls);
}

TEST_F(AppModelTest, StopIndexingRecordsTheVolumesThenClosesAndEjects) {
    drives.add("sdb", {"Alpha", "Beta"});
    make();
    auto r = show("sdb", {assessment(4, C::safe, "tracker", "Tracker")});
    run([&](auto done) { model->stopIndexing(done); });
    const auto date = Preferences::Date(std::chrono::seconds(1'700'000'000));
    EXPECT_EQ(prefs->spotlightOff(),
              (std::map<std::string, Preferences::Date>{{"Alpha", date}, {"Beta", date}}));
    EXPECT_TRUE(control->ended.contains(4));
    EXPECT_FALSE(model->readiness());

    // Without full access the button does nothing.
    drives.add("sdc", {"Gamma"});
    states = {State::off};
    make();
    show("sdc", {assessment(4, C::safe, "tracker", "Tracker")});
    run([&](auto done) { model->stopIndexing(done); });
    EXPECT_TRUE(model->readiness());
}

TEST_F(AppModelTest, SetUpFullAccessStoresTheStateAndLogsFailures) {
    struct Case {
        const char* name;
        std::pair<State, std::optional<std::string>> answer;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {"on", {State::on, std::nullopt}, {}},
        {"on despite an error", {State::on, "exit 1"}, {}},
        {"off with an error",
         {State::off, "not authorized"},
         {"helper register failed: not authorized"}},
        {"off without an error", {State::off, std::nullopt}, {}},
        {"unavailable with an error",
         {State::unavailable, "no systemd"},
         {"helper register failed: no systemd"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logLines.clear();
        states = {State::unavailable};
        make();
        registerAnswer = c.answer;
        run([&](auto done) { model->setUpFullAccess(done); });
        EXPECT_EQ(model->helperState(), c.answer.first);
        EXPECT_EQ(log(), c.log);
    }
}

TEST_F(AppModelTest, RefreshingTheHelperStateNotifiesOnlyOnAChange) {
    states = {State::off};
    make();
    EXPECT_EQ(model->helperState(), State::off);
    int changes = 0;
    QObject::connect(model.get(), &AppModel::helperStateChanged, [&] { ++changes; });
    {
        std::lock_guard lock(helperMutex);
        states = {State::on};
    }
    model->refreshHelperState();
    ASSERT_TRUE(test::spinUntil(5, [&] { return model->helperState() == State::on; }));
    model->setHelperState(State::on); // what a refresh that reads the same state stores
    EXPECT_EQ(changes, 1);
}

TEST_F(AppModelTest, EjectAllWithNothingEligibleSpeaksOnlyForTheHotKey) {
    drives.add("sdb", {"Shown"});
    drives.add("sdc", {"Skipped"});
    prefs->setSkipInEjectAll({"Skipped"});
    make();
    show("sdb", {}); // the shown drive is left out
    for (bool shortcut : {false, true}) {
        notifier->posted.clear();
        run([&](auto done) { model->ejectAll(shortcut, done); });
        EXPECT_EQ(notifier->titles(), shortcut ? std::vector<std::string>{"No drives to eject"}
                                               : std::vector<std::string>{});
    }
    EXPECT_EQ(ejector->calls(), (std::vector<std::string>{"sdb"}));
    // An excluded drive can still be ejected on its own.
    eject("sdc");
    EXPECT_EQ(notifier->titles().back(), "“Skipped” is safe to unplug");
}

TEST_F(AppModelTest, EjectAllSummaries) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::vector<std::string>>> drives;
        std::map<std::string, EjectResult> results; // default: ejected
        std::vector<Posted> posted;
    };
    const std::vector<Case> cases = {
        // "is" for the one eligible drive, whatever its number of volumes.
        {"one drive of two volumes",
         {{"sdb", {"Alpha", "Beta"}}},
         {},
         {{"“Alpha and Beta” is safe to unplug", {}}}},
        {"all of several",
         {{"sdb", {"A"}}, {"sdc", {"B"}}},
         {},
         {{"All drives are safe to unplug", {}}}},
        // Some went: their names unquoted, "is" or "are" by the drives that went.
        {"two ejected, one failed",
         {{"sdb", {"A"}}, {"sdc", {"B"}}, {"sdd", {"C"}}},
         {{"sdc", EjectResult::failed("I/O error")}},
         {{"A and C are safe to unplug", {}}, {"Couldn't eject “B”", "I/O error"}}},
        {"one ejected of a two-volume drive and a failed one",
         {{"sdb", {"A", "B"}}, {"sdc", {"C"}}},
         {{"sdc", EjectResult::failed("I/O error")}},
         {{"A and B is safe to unplug", {}}, {"Couldn't eject “C”", "I/O error"}}},
        {"a failed drive of two volumes",
         {{"sdb", {"A"}}, {"sdc", {"B", "C"}}},
         {{"sdc", EjectResult::failed("I/O error")}},
         {{"A is safe to unplug", {}}, {"Couldn't eject “B and C”", "I/O error"}}},
        {"none ejected",
         {{"sdb", {"A"}}},
         {{"sdb", EjectResult::failed("gone")}},
         {{"Couldn't eject “A”", "gone"}}},
    };
    // Fifteen drives, one failed: the title names every drive that went.
    Case many{"fourteen of fifteen", {}, {{"sxo", EjectResult::failed("gone")}}, {}};
    std::string names;
    for (int i = 0; i < 15; ++i) {
        many.drives.push_back(
            {"sx" + std::string(1, char('a' + i)), {"D" + std::to_string(i + 10)}});
        if (i < 13)
            names += "D" + std::to_string(i + 10) + ", ";
    }
    many.posted = {{names + "and D23 are safe to unplug", {}}, {"Couldn't eject “D24”", "gone"}};
    std::vector<Case> all = cases;
    all.push_back(many);
    for (const auto& c : all) {
        SCOPED_TRACE(c.name);
        for (const auto& [disk, labels] : c.drives)
            drives.add(disk, labels);
        notifier->posted.clear();
        make();
        for (const auto& [id, result] : c.results)
            ejector->script(id, {result});
        run([&](auto done) { model->ejectAll(false, done); });
        EXPECT_EQ(notifier->posted, c.posted);
        EXPECT_TRUE(model->busy().empty());
        EXPECT_FALSE(model->readiness());
        for (const auto& [disk, labels] : c.drives)
            drives.remove(disk);
    }
}

TEST_F(AppModelTest, EjectAllQueuesBusyDrivesAndTheQueueMovesOnePerFinishOrCancel) {
    drives.add("sdb", {"Free"});
    drives.add("sdc", {"Held1"});
    drives.add("sdd", {"Held2"});
    drives.add("sde", {"Held3"});
    make();
    for (const std::string id : {"sdc", "sdd", "sde"}) {
        ejector->script(id, {EjectResult::busy(7)});
        holders.set("/media/" + drive(id).volumes.front().name, {assessment(1, C::safe, "p", "P")});
    }
    std::vector<std::set<std::string>> busySeen;
    QObject::connect(model.get(), &AppModel::busyChanged,
                     [&] { busySeen.push_back(model->busy()); });
    run([&](auto done) { model->ejectAll(false, done); });
    EXPECT_EQ(busySeen, (std::vector<std::set<std::string>>{{"sdb", "sdc", "sdd", "sde"}, {}}));
    // Some went: the names unquoted.
    EXPECT_EQ(notifier->titles(), (std::vector<std::string>{"Free is safe to unplug"}));
    ASSERT_TRUE(model->readiness());
    EXPECT_EQ(model->readiness()->drive().id, "sdc");
    ASSERT_EQ(model->queued().size(), 2u);
    EXPECT_EQ(model->queued()[0].id, "sdd");
    EXPECT_EQ(holders.dissenters().back(), 7);

    // The shown drive is ejected from the details window: the next queued one is tried and,
    // still busy, shown.
    ejector->script("sdd", {EjectResult::busy()});
    run([&](auto done) { model->closeAndEject(done); });
    ASSERT_TRUE(test::spinUntil(
        5, [&] { return model->readiness() && model->readiness()->drive().id == "sdd"; }));
    ASSERT_EQ(model->queued().size(), 1u);

    // Cancel: the window clears the drive, then moves the queue; an unplugged drive is dropped.
    drives.remove("sde");
    model->monitor().refresh();
    model->setReadiness(nullptr);
    int queueChanges = 0;
    QObject::connect(model.get(), &AppModel::queuedChanged, [&] { ++queueChanges; });
    const auto busyBefore = model->busy();
    model->showNextQueued();
    EXPECT_TRUE(model->queued().empty());
    EXPECT_GE(queueChanges, 1);
    EXPECT_EQ(model->busy(), busyBefore); // an eject would have marked its drive at once
    EXPECT_FALSE(model->readiness());
    const auto calls = ejector->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "sde"), 1); // only Eject All tried it
}

// Eject All with four busy drives: the first is shown, three wait. A queued drive that goes on
// its retry (its holder went away) or fails passes the turn on, so no drive is left behind.
TEST_F(AppModelTest, QueuedDrivesThatGoOnTheirRetryPassTheTurnOn) {
    drives.add("sdb", {"Held0"});
    drives.add("sdc", {"Held1"});
    drives.add("sdd", {"Held2"});
    drives.add("sde", {"Held3"});
    drives.add("sdf", {"Held4"});
    make();
    for (const std::string id : {"sdb", "sdc", "sdd", "sde", "sdf"})
        holders.set("/media/" + drive(id).volumes.front().name, {assessment(1, C::safe, "p", "P")});
    ejector->script("sdb", {EjectResult::busy(7)});
    ejector->script("sdc", {EjectResult::busy(7)}); // then free: its holder went away
    ejector->script("sdd", {EjectResult::busy(7), EjectResult::failed("I/O error")});
    ejector->script("sde", {EjectResult::busy(7), EjectResult::busy(7)});
    ejector->script("sdf", {EjectResult::busy(7)});
    run([&](auto done) { model->ejectAll(false, done); });
    ASSERT_TRUE(model->readiness());
    EXPECT_EQ(model->readiness()->drive().id, "sdb");
    ASSERT_EQ(model->queued().size(), 4u);

    // The first is resolved: Held1 goes, Held2 fails, Held3 is still busy and shown.
    run([&](auto done) { model->closeAndEject(done); });
    ASSERT_TRUE(test::spinUntil(
        5, [&] { return model->readiness() && model->readiness()->drive().id == "sde"; }));
    EXPECT_EQ(notifier->posted, (std::vector<Posted>{{"“Held0” is safe to unplug", {}},
                                                     {"“Held1” is safe to unplug", {}},
                                                     {"Couldn't eject “Held2”", "I/O error"}}));
    ASSERT_EQ(model->queued().size(), 1u);
    EXPECT_EQ(model->queued()[0].id, "sdf");

    // The last queued drive is ejected from the menu meanwhile: it leaves the queue at once, and
    // cancelling the shown drive then has nothing left to show.
    ejector->script("sdf", {EjectResult::ejected()});
    eject("sdf");
    EXPECT_TRUE(model->queued().empty());
    model->setReadiness(nullptr);
    model->showNextQueued();
    EXPECT_FALSE(model->readiness());
    const auto calls = ejector->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "sdf"), 2); // Eject All and the menu
}

// A call that returns only when the test lets it: a udisks call waiting for a password, a
// systemctl that hangs.
class Gate {
public:
    void enterAndWait() {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        ++left_;
        changed_.notify_all();
    }
    bool waitEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return entered_ > 0; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool stillInside() {
        std::lock_guard lock(mutex_);
        return entered_ > left_;
    }
    bool waitLeft() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return left_ == entered_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int entered_ = 0;
    int left_ = 0;
};

class StuckEjector : public Ejecting {
public:
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    EjectResult eject(const Drive&, bool) override {
        gate->enterAndWait();
        return EjectResult::failed("gone");
    }
};

// The quit does not wait for an eject whose udisks call never returns: the model goes while the
// call is still blocked, and says that it left work behind.
TEST_F(AppModelTest, QuitDuringAnEjectThatNeverReturnsDoesNotWaitForIt) {
    drives.add("sdb", {"Stick"});
    auto stuck = std::make_shared<StuckEjector>();
    ownEjector = stuck;
    timings.quitGrace = 50ms;
    make();
    model->eject(drive("sdb"));
    ASSERT_TRUE(stuck->gate->waitEntered());
    model.reset(); // the quit
    EXPECT_TRUE(stuck->gate->stillInside());
    EXPECT_TRUE(AppModel::leftWorkBehind());
    stuck->gate->open();
    ASSERT_TRUE(stuck->gate->waitLeft());
}

// A helper state that takes long does not hold the start; it fills in when it comes.
TEST_F(AppModelTest, HelperStateThatHangsFillsInLater) {
    auto gate = std::make_shared<Gate>();
    ownState = [gate] {
        gate->enterAndWait();
        return State::on;
    };
    timings.helperStateGrace = 10ms;
    make();
    // The model is made while the check still hangs (its thread may start after the grace).
    ASSERT_TRUE(gate->waitEntered());
    EXPECT_TRUE(gate->stillInside());
    EXPECT_EQ(model->helperState(), State::off);
    int changes = 0;
    QObject::connect(model.get(), &AppModel::helperStateChanged, [&] { ++changes; });
    gate->open();
    ASSERT_TRUE(test::spinUntil(5, [&] { return model->helperState() == State::on; }));
    EXPECT_EQ(changes, 1);
}

// A settings file the app cannot read is kept aside and the user is told once, in a
// notification and in the action log; a change that cannot be saved is told the same way.
TEST_F(AppModelTest, SettingsTroubleIsToldToTheUser) {
    const auto file = folder / "settings.json";
    std::filesystem::create_directories(folder);
    std::ofstream(file) << R"({"hotKeyEnabled": false, "alwaysClose": ["r|t"],})";
    make();
    ASSERT_TRUE(test::spinUntil(5, [&] { return !notifier->posted.empty(); }));
    ASSERT_EQ(notifier->titles(), (std::vector<std::string>{"Settings were reset"}));
    EXPECT_FALSE(std::filesystem::exists(file));
    std::filesystem::path aside;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("settings.json.bad-"))
            aside = entry.path();
    ASSERT_FALSE(aside.empty());
    EXPECT_NE(notifier->posted[0].body->find(aside.string()), std::string::npos);
    ASSERT_EQ(log().size(), 1u);
    EXPECT_TRUE(log()[0].starts_with("settings reset: " + file.string()));
    EXPECT_NE(log()[0].find(aside.string()), std::string::npos);

    EXPECT_TRUE(prefs->setOnboardingDone(true)); // from now on the file is sound
    test::runPosted();
    EXPECT_EQ(notifier->posted.size(), 1u);

    // The folder turns into a plain file: the next change cannot be saved, and says so.
    std::filesystem::remove_all(folder);
    std::ofstream(folder) << "x";
    EXPECT_FALSE(prefs->setHotKeyEnabled(false));
    ASSERT_TRUE(test::spinUntil(5, [&] { return notifier->posted.size() == 2; }));
    EXPECT_EQ(notifier->titles().back(), "Couldn't save the settings");
    EXPECT_TRUE(log().back().starts_with("settings not saved to " + file.string()));
}

// A settings file that cannot be read for now may be sound: it is left as it is, the defaults
// are used, and the user is told once however often the settings are read or changed.
TEST_F(AppModelTest, UnreadableSettingsAreToldOnceAndLeftAsTheyAre) {
    const auto file = folder / "settings.json";
    std::filesystem::create_directories(folder);
    std::ofstream(file) << R"({"hotKeyEnabled": false})";
    Preferences::Store::FileCalls failing;
    failing.open = [](const char*, int) {
        errno = EIO;
        return -1;
    };
    prefs = std::make_shared<Preferences>(std::make_shared<Preferences::Store>(file, failing));
    make();
    ASSERT_TRUE(test::spinUntil(5, [&] { return !notifier->posted.empty(); }));
    EXPECT_TRUE(prefs->hotKeyEnabled());
    EXPECT_FALSE(prefs->setOnboardingDone(true));
    test::runPosted();
    ASSERT_EQ(notifier->titles(), (std::vector<std::string>{"Couldn't read the settings"}));
    EXPECT_NE(notifier->posted[0].body->find("Input/output error"), std::string::npos);
    EXPECT_NE(notifier->posted[0].body->find(file.string()), std::string::npos);
    ASSERT_EQ(log().size(), 1u);
    EXPECT_TRUE(log()[0].starts_with("settings unreadable: " + file.string()));
    EXPECT_EQ(test::namesIn(folder),
              (std::vector<std::string>{"settings.json", "settings.json.lock"}));
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"hotKeyEnabled": false})");
}

} // namespace
} // namespace quorvel
