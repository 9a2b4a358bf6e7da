/*
 * Drives Resolver::run through a Harness of fakes. FakeControl plays the processes, tracking which
 * pids are alive and logging each call as text, and FakeEjector returns queued eject results.
 * Lambdas supply rescans, ancestor sets, recorded sleeps and log lines. A run takes the drive and
 * the assessments the user chose, and the tests compare the report's steps, ended, skipped and
 * stillOpen lists with the control calls, sleeps and log. The expected order is: writer check,
 * gentle close, polled wait, a second writer check, SIGKILL for safe leftovers, then eject
 * attempts retried while busy.
 */
#include "Core/Resolver.h"

#include "Core/Drive.h"
#include "Core/ProcessControlling.h"

#include <csignal>
#include <deque>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>

using namespace quorvel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Step = ResolverReport::Step;
using SkipReason = ResolverReport::SkipReason;

namespace {

// How a fake process answers what is done to it.
struct Behaviour {
    bool exitsOnTerm = true; // SIGTERM or SIGHUP ends it
    bool exitsOnQuit = true; // a delivered quit request ends it
    bool quitAnswer = true;  // what quitApp answers
    bool wexelAnswer = true; // what stopWexelServer answers
    // false makes SIGKILL fail to arrive; killEnds false lets it arrive yet leaves the process
    // alive.
    bool killDelivered = true;
    bool killEnds = true;
};

// Members are mutable because the overridden methods are const but must record calls and change
// which pids are alive.
class FakeControl : public ProcessControlling {
public:
    mutable std::map<int32_t, Behaviour> behaviour;
    mutable std::set<int32_t> alive;
    mutable std::vector<std::string> calls;
    mutable int aliveChecks = 0;

    void add(int32_t pid, Behaviour b = {}) {
        behaviour[pid] = b;
        alive.insert(pid);
    }

    bool isAlive(const ProcessDetails& d) const override {
        ++aliveChecks;
        // Compares the pid only; start times play no part here.
        return alive.contains(d.pid);
    }
    // Fails for a pid no longer alive. Any signal other than SIGKILL counts as delivered and ends
    // the process only when exitsOnTerm is set.
    bool signal(const ProcessDetails& d, int32_t sig) const override {
        calls.push_back("signal " + std::to_string(d.pid) + " " + std::to_string(sig));
        if (!alive.contains(d.pid))
            return false;
        const auto& b = behaviour[d.pid];
        if (sig == SIGKILL) {
            if (!b.killDelivered)
                return false;
            if (b.killEnds)
                alive.erase(d.pid);
            return true;
        }
        if (b.exitsOnTerm)
            alive.erase(d.pid);
        return true;
    }
    // quitAnswer false refuses the quit; a delivered quit ends the process only when exitsOnQuit
    // is set.
    bool quitApp(const ProcessDetails& d) const override {
        calls.push_back("quit " + std::to_string(d.pid));
        if (!alive.contains(d.pid) || !behaviour[d.pid].quitAnswer)
            return false;
        if (behaviour[d.pid].exitsOnQuit)
            alive.erase(d.pid);
        return true;
    }
    // A true answer always ends the process.
    bool stopWexelServer(const ProcessDetails& d) const override {
        calls.push_back("wexel " + std::to_string(d.pid));
        if (!alive.contains(d.pid) || !behaviour[d.pid].wexelAnswer)
            return false;
        alive.erase(d.pid);
        return true;
    }
};

class FakeEjector : public Ejecting {
public:
    std::deque<EjectResult> answers; // the last one repeats
    int calls = 0;
    std::vector<bool> forces;

    EjectResult eject(const Drive&, bool force) override {
        ++calls;
        forces.push_back(force);
        // front() needs at least one answer, which Harness sets in its constructor.
        EjectResult r = answers.front();
        // The last answer is never popped, so a run with more attempts than answers keeps getting
        // it.
        if (answers.size() > 1)
            answers.pop_front();
        return r;
    }
};

// The holder's process and details share the pid, with uid 1000 and a start time of 1000 plus the
// pid. An empty name becomes proc<pid>, which the log lines show, and rowID is row<pid>.
Assessment assessment(int32_t pid, HolderCategory category, HolderAction action,
                      std::string name = "", bool owned = true, bool helperMayEnd = false) {
    Assessment a;
    a.holder.process = LsofProcess(pid, name, 1000u);
    a.holder.details.pid = pid;
    a.holder.details.name = name.empty() ? "proc" + std::to_string(pid) : name;
    a.holder.details.uid = 1000;
    a.holder.details.startTime = 1000 + static_cast<uint64_t>(pid);
    a.rowID = "row" + std::to_string(pid);
    a.category = category;
    a.action = action;
    a.isOwnedByUser = owned;
    // owned and helperMayEnd together decide whether another user's holder can be a candidate at
    // all.
    a.helperMayEnd = helperMayEnd;
    return a;
}

Assessment writing(Assessment a) {
    // An open file with mode 'w' under /media/A, which the writer checks treat as writing.
    a.holder.process.files.push_back(OpenFile("4", 'w', "REG", "/media/A/f"));
    return a;
}

Drive drive() {
    Volume a, b;
    a.name = "A";
    a.mountPath = "/media/A";
    b.name = "B";
    b.mountPath = "/media/B";
    // Two volumes, which is why every eject log line names both mount paths.
    return Drive("loop7", {a, b});
}

struct Harness {
    std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
    std::shared_ptr<FakeEjector> ejector = std::make_shared<FakeEjector>();
    std::deque<std::vector<Assessment>> scans; // the last one repeats
    std::map<int, std::string> cutShort;       // rescan number (from 1) -> why it was cut short
    int rescans = 0;
    std::map<int32_t, std::set<int32_t>> ancestors;
    std::vector<double> sleeps;
    std::vector<std::string> log;
    ResolverConfig config;

    // Default eject answer is ejected, so a run ends after one attempt unless a test changes it.
    Harness() { ejector->answers = {EjectResult::ejected()}; }

    Resolver resolver() {
        return Resolver(
            control, ejector,
            [this] {
                Resolver::Look look;
                // rescans counts every look, and its new value is the key into cutShort, so {2,
                // why} cuts the second look.
                if (const auto cut = cutShort.find(++rescans); cut != cutShort.end())
                    look.incomplete = cut->second;
                // With no scans queued the look has no assessments, so nobody is seen writing.
                if (scans.empty())
                    return look;
                look.assessments = scans.front();
                if (scans.size() > 1)
                    scans.pop_front();
                return look;
            },
            [this](int32_t pid) {
                auto it = ancestors.find(pid);
                // Without an entry a pid's ancestor set is just itself.
                return it != ancestors.end() ? it->second : std::set<int32_t>{pid};
            },
            [this](double s) { sleeps.push_back(s); }, config,
            [this](const std::string& line) { log.push_back(line); });
    }
    ResolverReport run(const std::vector<Assessment>& closing) {
        return resolver().run(drive(), closing);
    }
    bool signalled(int32_t pid, int sig) const {
        const auto wanted = "signal " + std::to_string(pid) + " " + std::to_string(sig);
        return std::find(control->calls.begin(), control->calls.end(), wanted) !=
               control->calls.end();
    }
};

} // namespace

// With nothing to close there is no rescan and no sleep, and eject is tried once without force.
TEST(ResolverTest, EmptyClosingOnlyEjects) {
    Harness h;
    const auto report = h.run({});
    EXPECT_THAT(report.steps, ElementsAre(Step::ejectAttempt(1)));
    EXPECT_THAT(report.ended, IsEmpty());
    EXPECT_THAT(report.skipped, IsEmpty());
    EXPECT_THAT(report.stillOpen, IsEmpty());
    EXPECT_EQ(report.result, EjectResult::ejected());
    EXPECT_EQ(h.rescans, 0);
    EXPECT_THAT(h.sleeps, IsEmpty());
    EXPECT_THAT(h.ejector->forces, ElementsAre(false));
    EXPECT_THAT(h.log, ElementsAre("ejected /media/A, /media/B (attempt 1)"));
}

// None of these can be closed: another user's process without helperMayEnd, the categories wait,
// block and self, and safe holders whose action is none, wait or spotlightOff. Each is skipped
// without any call or rescan.
TEST(ResolverTest, NothingClosableIsSkippedWithoutRescan) {
    Harness h;
    const std::vector<Assessment> closing = {
        assessment(11, HolderCategory::ask, HolderAction::term, "", false, false), // other user
        assessment(12, HolderCategory::wait, HolderAction::term),
        assessment(13, HolderCategory::block, HolderAction::term),
        assessment(14, HolderCategory::self, HolderAction::term),
        assessment(15, HolderCategory::safe, HolderAction::none),
        assessment(16, HolderCategory::safe, HolderAction::wait),
        assessment(17, HolderCategory::safe, HolderAction::spotlightOff),
    };
    for (const auto& a : closing)
        h.control->add(a.id());
    const auto report = h.run(closing);

    std::vector<Step> expected;
    for (int32_t pid = 11; pid <= 17; ++pid)
        expected.push_back(Step::skipped(pid, SkipReason::notClosable));
    expected.push_back(Step::ejectAttempt(1));
    EXPECT_EQ(report.steps, expected);
    EXPECT_THAT(report.skipped, ElementsAre(11, 12, 13, 14, 15, 16, 17));
    EXPECT_THAT(report.ended, IsEmpty());
    EXPECT_EQ(h.rescans, 0);
    EXPECT_THAT(h.control->calls, IsEmpty());
    EXPECT_THAT(h.log, ElementsAre("ejected /media/A, /media/B (attempt 1)"));
}

TEST(ResolverTest, HelperMayEndMakesAnotherUsersProcessACandidate) {
    Harness h;
    h.control->add(30);
    const auto report =
        h.run({assessment(30, HolderCategory::safe, HolderAction::term, "updatedb", false, true)});
    EXPECT_EQ(report.steps.front(), Step::gentle(30, HolderAction::term));
    EXPECT_THAT(report.ended, ElementsAre(30));
}

// 10 writes in the fresh scan. Its ancestors include 5, so the chosen bash is spared as its
// parent. 12 is now block, and it is skipped as startedWriting as well. Only 20 gets SIGTERM.
TEST(ResolverTest, WriterAndItsParentAreSparedAndLogged) {
    Harness h;
    const auto parent = assessment(5, HolderCategory::ask, HolderAction::term, "bash");
    const auto writer = assessment(10, HolderCategory::ask, HolderAction::term, "cp");
    const auto blocker = assessment(12, HolderCategory::safe, HolderAction::hup, "sync");
    const auto other = assessment(20, HolderCategory::ask, HolderAction::term, "less");
    for (int32_t pid : {5, 10, 12, 20})
        h.control->add(pid);
    // The fresh scan: 10 now writes, 12 is now classified as blocking.
    auto blocking = blocker;
    blocking.category = HolderCategory::block;
    h.scans = {{writing(writer), blocking, other}};
    // 3 is not among the chosen holders, so only 5 is affected.
    h.ancestors[10] = {10, 5, 3};

    const auto report = h.run({parent, writer, blocker, other});

    EXPECT_THAT(report.steps,
                ElementsAre(Step::skipped(5, SkipReason::parentOfWriter),
                            Step::skipped(10, SkipReason::startedWriting),
                            Step::skipped(12, SkipReason::startedWriting),
                            Step::gentle(20, HolderAction::term), Step::ejectAttempt(1)));
    EXPECT_THAT(report.skipped, ElementsAre(5, 10, 12));
    EXPECT_THAT(report.ended, ElementsAre(20));
    EXPECT_THAT(h.control->calls, ElementsAre("signal 20 15"));
    EXPECT_THAT(h.log,
                ElementsAre("skipped bash pid 5: parentOfWriter",
                            "skipped cp pid 10: startedWriting",
                            "skipped sync pid 12: startedWriting", "term less pid 20 [row20]",
                            "ejected /media/A, /media/B (attempt 1)"));
}

TEST(ResolverTest, WriterCheckUsesOnlyTheFreshScan) {
    Harness h;
    // Wrote when the user chose it, no longer writes now: it is closed.
    h.control->add(40);
    h.scans = {{assessment(40, HolderCategory::safe, HolderAction::term)}};
    const auto report = h.run({writing(assessment(40, HolderCategory::safe, HolderAction::term))});
    EXPECT_EQ(report.steps.front(), Step::gentle(40, HolderAction::term));
    EXPECT_THAT(report.ended, ElementsAre(40));
}

// A writer check whose look was cut short may have missed a writer: nothing is closed or killed
// on its strength, what it did see writing is still spared as such, and the eject is still tried.
TEST(ResolverTest, WriterCheckCutShortClosesAndKillsNothingOnItsStrength) {
    using Check = ResolverReport::CutShortCheck;
    const std::string why = "lsof ran out of time";
    const auto safe = assessment(20, HolderCategory::safe, HolderAction::term, "tool");
    const auto ask = assessment(21, HolderCategory::ask, HolderAction::term, "player");
    const auto parent = assessment(5, HolderCategory::ask, HolderAction::term, "bash");
    const auto writer = assessment(11, HolderCategory::ask, HolderAction::term, "cp");
    struct Case {
        const char* name;
        std::vector<Assessment> closing;
        std::vector<std::vector<Assessment>> scans;
        std::map<int, std::string> cut;
        std::vector<Step> steps;
        std::optional<Check> cutShort;
        std::vector<std::string> calls;
        std::vector<int32_t> ended, stillOpen;
    };
    // First case: the first look is cut short, so every candidate is a lookCutShort skip and
    // nothing is signalled. Second: the cut look still shows 11 writing, so 11 and its parent 5
    // keep their writer skips. Third: only the second look is cut, so both get SIGTERM, 21 exits
    // and 20 stays open unkilled. Fourth: whole looks let 20 be killed.
    const std::vector<Case> cases = {
        {"before closing",
         {safe, ask},
         {},
         {{1, why}},
         {Step::skipped(20, SkipReason::lookCutShort), Step::skipped(21, SkipReason::lookCutShort),
          Step::ejectAttempt(1)},
         Check{Check::Stage::beforeClosing, why, {20, 21}},
         {},
         {},
         {}},
        {"before closing, a writer seen",
         {parent, safe, writer},
         {{writing(writer)}},
         {{1, why}},
         {Step::skipped(5, SkipReason::parentOfWriter),
          Step::skipped(11, SkipReason::startedWriting),
          Step::skipped(20, SkipReason::lookCutShort), Step::ejectAttempt(1)},
         Check{Check::Stage::beforeClosing, why, {20}},
         {},
         {},
         {}},
        {"before killing",
         {safe, ask},
         {},
         {{2, why}},
         {Step::gentle(20, HolderAction::term), Step::gentle(21, HolderAction::term),
          Step::stillOpen(20), Step::ejectAttempt(1)},
         Check{Check::Stage::beforeKilling, why, {20}},
         {"signal 20 15", "signal 21 15"},
         {21},
         {20}},
        {"whole looks",
         {safe, ask},
         {},
         {},
         {Step::gentle(20, HolderAction::term), Step::gentle(21, HolderAction::term),
          Step::forced(20), Step::ejectAttempt(1)},
         std::nullopt,
         {"signal 20 15", "signal 21 15", "signal 20 9"},
         {20, 21},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.control->add(5);
        h.control->add(11);
        h.control->add(20, Behaviour{.exitsOnTerm = false}); // only a kill ends it
        h.control->add(21);
        h.ancestors[11] = {11, 5};
        h.scans.assign(c.scans.begin(), c.scans.end());
        h.cutShort = c.cut;
        // One busy answer and one attempt end every case after a single eject with a busy result.
        h.ejector->answers = {EjectResult::busy()};
        h.config.ejectAttempts = 1;
        const auto report = h.run(c.closing);
        EXPECT_EQ(report.steps, c.steps);
        EXPECT_EQ(report.cutShort, c.cutShort);
        EXPECT_EQ(h.control->calls, c.calls);
        EXPECT_EQ(report.ended, c.ended);
        EXPECT_EQ(report.stillOpen, c.stillOpen);
        EXPECT_EQ(h.ejector->calls, 1);
        EXPECT_TRUE(report.result.isBusy());
        // What the look did see writing is logged as ever; a holder left alone for the cut-short
        // look is in the report alone.
        const auto skips = std::count_if(h.log.begin(), h.log.end(), [](const auto& line) {
            // rfind at position 0 tests for the "skipped " prefix.
            return line.rfind("skipped ", 0) == 0;
        });
        const auto cutShortSkips = std::count_if(c.steps.begin(), c.steps.end(), [](const Step& s) {
            const auto* skip = std::get_if<Step::Skipped>(&s.value);
            return skip && skip->reason == SkipReason::lookCutShort;
        });
        EXPECT_EQ(static_cast<size_t>(skips + cutShortSkips), report.skipped.size());
    }
}

// recorded is the action the step reports. It differs from action when the polite route fails and
// SIGTERM is used instead. calls is the exact sequence of control calls expected.
struct GentleCase {
    const char* name;
    HolderAction action;
    bool hasAppName;
    bool quitAnswer;
    bool wexelAnswer;
    HolderAction recorded;
    std::vector<std::string> calls;
};

// Lets gtest show a case by its name in failure messages.
void PrintTo(const GentleCase& c, std::ostream* os) {
    *os << c.name;
}

class ResolverGentleTest : public ::testing::TestWithParam<GentleCase> {};

TEST_P(ResolverGentleTest, PoliteCloseAndFallbacks) {
    const auto& c = GetParam();
    Harness h;
    Behaviour b;
    b.quitAnswer = c.quitAnswer;
    b.wexelAnswer = c.wexelAnswer;
    h.control->add(50, b);
    auto a = assessment(50, HolderCategory::ask, c.action, "app");
    if (c.hasAppName)
        a.holder.details.appName = "App";
    const auto report = h.run({a});
    EXPECT_THAT(report.steps, ElementsAre(Step::gentle(50, c.recorded), Step::ejectAttempt(1)));
    EXPECT_EQ(h.control->calls, c.calls);
    ASSERT_FALSE(h.log.empty());
    // The first log line starts with the recorded action's raw text, so a fallback logs term.
    EXPECT_EQ(h.log.front(), std::string(rawText(c.recorded)) + " app pid 50 [row50]");
    EXPECT_THAT(report.ended, ElementsAre(50));
}

// A quit needs an appName; without one it goes straight to SIGTERM (signal 15). A refused quit or
// a failed wexel stop falls back to SIGTERM too. hup sends signal 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolverGentleTest,
    ::testing::Values(
        GentleCase{"hup", HolderAction::hup, false, true, true, HolderAction::hup, {"signal 50 1"}},
        GentleCase{
            "term", HolderAction::term, false, true, true, HolderAction::term, {"signal 50 15"}},
        GentleCase{
            "quitDelivered", HolderAction::quit, true, true, true, HolderAction::quit, {"quit 50"}},
        GentleCase{"quitRefused",
                   HolderAction::quit,
                   true,
                   false,
                   true,
                   HolderAction::term,
                   {"quit 50", "signal 50 15"}},
        GentleCase{"quitWithoutApp",
                   HolderAction::quit,
                   false,
                   true,
                   true,
                   HolderAction::term,
                   {"signal 50 15"}},
        GentleCase{"wexelStopped",
                   HolderAction::wexelStop,
                   false,
                   true,
                   true,
                   HolderAction::wexelStop,
                   {"wexel 50"}},
        GentleCase{"wexelFailed",
                   HolderAction::wexelStop,
                   false,
                   true,
                   false,
                   HolderAction::term,
                   {"wexel 50", "signal 50 15"}}),
    [](const auto& info) { return info.param.name; });

// An ask holder is never killed: after the full grace it is only reported still open.
TEST(ResolverTest, AskHolderIgnoringTermStaysOpenAndIsNeverKilled) {
    Harness h;
    h.control->add(60, Behaviour{.exitsOnTerm = false});
    const auto report = h.run({assessment(60, HolderCategory::ask, HolderAction::term)});
    EXPECT_THAT(report.steps, ElementsAre(Step::gentle(60, HolderAction::term), Step::stillOpen(60),
                                          Step::ejectAttempt(1)));
    EXPECT_THAT(report.stillOpen, ElementsAre(60));
    EXPECT_THAT(report.ended, IsEmpty());
    EXPECT_FALSE(h.signalled(60, SIGKILL));
    // One rescan only, the writer check before closing; a second one is made only before killing.
    EXPECT_EQ(h.rescans, 1);
    // The whole grace: 15 polls of 0.2 s.
    EXPECT_EQ(h.sleeps, std::vector<double>(15, 0.2));
}

// Two rescans: one writer check before the gentle steps, one before SIGKILL. The log gives the
// grace as 3.0s through formatSeconds.
TEST(ResolverTest, SafeHolderIgnoringTermIsKilledAfterSecondWriterCheck) {
    Harness h;
    h.control->add(70, Behaviour{.exitsOnTerm = false});
    h.control->add(71); // exits politely
    const auto report = h.run({assessment(70, HolderCategory::safe, HolderAction::term, "mdworker"),
                               assessment(71, HolderCategory::safe, HolderAction::term, "ql")});
    EXPECT_THAT(report.steps, ElementsAre(Step::gentle(70, HolderAction::term),
                                          Step::gentle(71, HolderAction::term), Step::forced(70),
                                          Step::ejectAttempt(1)));
    EXPECT_EQ(h.rescans, 2);
    EXPECT_THAT(h.control->calls, ElementsAre("signal 70 15", "signal 71 15", "signal 70 9"));
    EXPECT_THAT(report.ended, ElementsAre(70, 71));
    EXPECT_THAT(report.stillOpen, IsEmpty());
    EXPECT_THAT(h.log, ElementsAre("term mdworker pid 70 [row70]", "term ql pid 71 [row71]",
                                   "SIGKILL mdworker pid 70 (safe, didn't close in 3.0s)",
                                   "ejected /media/A, /media/B (attempt 1)"));
}

TEST(ResolverTest, SafeLeftoverThatStartedWritingIsNotKilled) {
    Harness h;
    h.control->add(80, Behaviour{.exitsOnTerm = false});
    const auto safe = assessment(80, HolderCategory::safe, HolderAction::term, "tool");
    // The second scan shows 80 writing, so its kill is dropped and it becomes a startedWriting
    // skip instead of forced.
    h.scans = {{safe}, {writing(safe)}};
    const auto report = h.run({safe});
    EXPECT_THAT(report.steps,
                ElementsAre(Step::gentle(80, HolderAction::term),
                            Step::skipped(80, SkipReason::startedWriting), Step::ejectAttempt(1)));
    EXPECT_FALSE(h.signalled(80, SIGKILL));
    EXPECT_THAT(report.skipped, ElementsAre(80));
    EXPECT_THAT(report.ended, IsEmpty());
    EXPECT_THAT(h.log, ::testing::Contains("skipped tool pid 80: startedWriting"));
}

TEST(ResolverTest, KillThatIsRefusedOrSurvivedIsReportedStillOpen) {
    Harness h;
    h.config.grace = 0.5; // rounds = 3 with a 0.2 poll (2.5 rounds, half away from zero)
    h.control->add(90, Behaviour{.exitsOnTerm = false, .killDelivered = false});
    h.control->add(91, Behaviour{.exitsOnTerm = false, .killEnds = false});
    const auto report = h.run({assessment(90, HolderCategory::safe, HolderAction::term),
                               assessment(91, HolderCategory::safe, HolderAction::term)});
    // 90's SIGKILL is not delivered, so no forced step is recorded for it. 91's is delivered but
    // it survives, so it gets forced and then stillOpen.
    EXPECT_THAT(report.steps,
                ElementsAre(Step::gentle(90, HolderAction::term),
                            Step::gentle(91, HolderAction::term), Step::forced(91),
                            Step::stillOpen(90), Step::stillOpen(91), Step::ejectAttempt(1)));
    EXPECT_THAT(report.stillOpen, ElementsAre(90, 91));
    EXPECT_THAT(report.ended, IsEmpty());
    EXPECT_EQ(h.sleeps, std::vector<double>(6, 0.2)); // two full waits of 3 rounds
    EXPECT_THAT(h.log, ::testing::Contains("SIGKILL proc91 pid 91 (safe, didn't close in 0.5s)"));
}

TEST(ResolverTest, GoneBeforeTheRescanStillGetsItsStepAndEnds) {
    Harness h; // pid 95 is not alive at all: the quit answers false and SIGTERM is tried
    auto a = assessment(95, HolderCategory::ask, HolderAction::quit);
    a.holder.details.appName = "Gone";
    const auto report = h.run({a});
    // The quit to a dead pid fails and SIGTERM is tried. That fails too, yet the step reads gentle
    // term, and the pid counts as ended because it is not alive.
    EXPECT_THAT(report.steps,
                ElementsAre(Step::gentle(95, HolderAction::term), Step::ejectAttempt(1)));
    EXPECT_THAT(report.ended, ElementsAre(95));
    EXPECT_THAT(h.sleeps, IsEmpty()); // nobody alive at the first check: no sleep at all
}

TEST(ResolverTest, WaitEndsAtTheFirstCheckThatFindsEveryoneGone) {
    Harness h;
    h.control->add(96, Behaviour{.exitsOnTerm = false});
    ResolverConfig config;
    h.config = config;
    // Ends on its own after the second poll.
    int polls = 0;
    // Built directly so the sleep callback can end 96 on the second poll; the wait then stops at
    // the next check, after exactly two polls.
    auto resolver = Resolver(
        h.control, h.ejector, [] { return Resolver::Look{}; },
        [](int32_t pid) { return std::set<int32_t>{pid}; },
        [&](double) {
            if (++polls == 2)
                h.control->alive.erase(96);
        },
        config, [](const std::string&) {});
    const auto report =
        resolver.run(drive(), {assessment(96, HolderCategory::ask, HolderAction::term)});
    EXPECT_EQ(polls, 2);
    EXPECT_THAT(report.ended, ElementsAre(96));
}

TEST(ResolverTest, BusyDriveIsRetriedUpToTheAttemptLimit) {
    Harness h;
    h.ejector->answers = {EjectResult::busy(412, std::string("/usr/bin/x"))};
    const auto report = h.run({});
    EXPECT_THAT(report.steps,
                ElementsAre(Step::ejectAttempt(1), Step::ejectAttempt(2), Step::ejectAttempt(3),
                            Step::ejectAttempt(4), Step::ejectAttempt(5)));
    // Five attempts by default with 2.0 s between them give four sleeps; a busy result logs
    // nothing.
    EXPECT_EQ(h.sleeps, std::vector<double>(4, 2.0));
    EXPECT_EQ(report.result, EjectResult::busy(412, std::string("/usr/bin/x")));
    EXPECT_THAT(h.log, IsEmpty());
}

TEST(ResolverTest, EjectOutcomes) {
    struct Case {
        int attempts;
        std::deque<EjectResult> answers;
        int expectedCalls;
        size_t expectedSleeps;
        std::vector<std::string> log;
    };
    // Attempts of 0 or less still give one call. failed stops at once. notMounted is logged as
    // ejected. busy, busy, ejected takes three calls and two sleeps. failed after busy stops at
    // the second call.
    const std::vector<Case> cases = {
        {0, {EjectResult::busy()}, 1, 0, {}},
        {-3, {EjectResult::busy()}, 1, 0, {}},
        {5, {EjectResult::failed("no")}, 1, 0, {}},
        {5, {EjectResult::notMounted()}, 1, 0, {"ejected /media/A, /media/B (attempt 1)"}},
        {5,
         {EjectResult::busy(), EjectResult::busy(), EjectResult::ejected()},
         3,
         2,
         {"ejected /media/A, /media/B (attempt 3)"}},
        {5, {EjectResult::busy(), EjectResult::failed("gone wrong")}, 2, 1, {}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        Harness h;
        h.config.ejectAttempts = cases[i].attempts;
        h.ejector->answers = cases[i].answers;
        const auto report = h.run({});
        EXPECT_EQ(h.ejector->calls, cases[i].expectedCalls);
        EXPECT_EQ(report.steps.size(), static_cast<size_t>(cases[i].expectedCalls));
        EXPECT_EQ(h.sleeps.size(), cases[i].expectedSleeps);
        // The final result is answers.back() because the last answer repeats.
        EXPECT_EQ(report.result, cases[i].answers.back());
        EXPECT_EQ(h.log, cases[i].log);
    }
}

// Order: skips from the first writer check, then each gentle step in the chosen order. After the
// wait come stillOpen for the ask leftover, the startedWriting skip from the second scan, and
// forced for the safe leftover. The eject attempts come last.
TEST(ResolverTest, FullReportKeepsTheStepOrder) {
    Harness h;
    const auto notClosable = assessment(1001, HolderCategory::wait, HolderAction::wait);
    const auto writer = assessment(1002, HolderCategory::ask, HolderAction::term);
    const auto askStubborn = assessment(1003, HolderCategory::ask, HolderAction::term);
    const auto safeStubborn = assessment(1004, HolderCategory::safe, HolderAction::hup);
    const auto safeLateWriter = assessment(1005, HolderCategory::safe, HolderAction::term);
    const auto polite = assessment(1006, HolderCategory::ask, HolderAction::term);
    h.control->add(1002);
    h.control->add(1003, Behaviour{.exitsOnTerm = false});
    h.control->add(1004, Behaviour{.exitsOnTerm = false});
    h.control->add(1005, Behaviour{.exitsOnTerm = false});
    h.control->add(1006);
    h.scans = {{writing(writer)}, {writing(writer), writing(safeLateWriter)}};
    // Busy then ejected: two attempts, with the log naming attempt 2.
    h.ejector->answers = {EjectResult::busy(), EjectResult::ejected()};

    const auto report =
        h.run({notClosable, writer, askStubborn, safeStubborn, safeLateWriter, polite});

    EXPECT_THAT(
        report.steps,
        ElementsAre(Step::skipped(1001, SkipReason::notClosable),
                    Step::skipped(1002, SkipReason::startedWriting),
                    Step::gentle(1003, HolderAction::term), Step::gentle(1004, HolderAction::hup),
                    Step::gentle(1005, HolderAction::term), Step::gentle(1006, HolderAction::term),
                    Step::stillOpen(1003), Step::skipped(1005, SkipReason::startedWriting),
                    Step::forced(1004), Step::ejectAttempt(1), Step::ejectAttempt(2)));
    EXPECT_THAT(report.skipped, ElementsAre(1001, 1002, 1005));
    EXPECT_THAT(report.stillOpen, ElementsAre(1003));
    EXPECT_THAT(report.ended, ElementsAre(1004, 1006));
    EXPECT_EQ(report.result, EjectResult::ejected());
    EXPECT_EQ(h.log.back(), "ejected /media/A, /media/B (attempt 2)");
}

TEST(ResolverTest, StepTextsAndSkipReasons) {
    EXPECT_EQ(describe(Step::gentle(412, HolderAction::term)), "gentle(pid: 412, action: term)");
    EXPECT_EQ(describe(Step::gentle(3, HolderAction::wexelStop)),
              "gentle(pid: 3, action: wexelStop)");
    EXPECT_EQ(describe(Step::forced(412)), "forced(pid: 412)");
    EXPECT_EQ(describe(Step::skipped(88, SkipReason::startedWriting)),
              "skipped(pid: 88, reason: startedWriting)");
    EXPECT_EQ(describe(Step::stillOpen(9)), "stillOpen(pid: 9)");
    EXPECT_EQ(describe(Step::ejectAttempt(2)), "ejectAttempt(2)");

    // toString and skipReasonFromString round-trip every reason; parsing is exact, so other case
    // or empty text gives nullopt.
    for (auto r : {SkipReason::notClosable, SkipReason::startedWriting, SkipReason::parentOfWriter,
                   SkipReason::lookCutShort, SkipReason::notChosen})
        EXPECT_EQ(skipReasonFromString(toString(r)), r);
    EXPECT_EQ(skipReasonFromString("NotClosable"), std::nullopt);
    EXPECT_EQ(skipReasonFromString(""), std::nullopt);
}

TEST(ResolverTest, GraceIsWrittenInItsShortestFormWithADecimal) {
    // Whole numbers keep one decimal place; other values show only the digits they need, as 2.25
    // does.
    EXPECT_EQ(formatSeconds(3.0), "3.0");
    EXPECT_EQ(formatSeconds(0.5), "0.5");
    EXPECT_EQ(formatSeconds(10.0), "10.0");
    EXPECT_EQ(formatSeconds(0.1), "0.1");
    EXPECT_EQ(formatSeconds(2.25), "2.25");
}

TEST(ResolverTest, DefaultsOfTheConfig) {
    const ResolverConfig c;
    EXPECT_EQ(c.grace, 3.0);
    EXPECT_EQ(c.poll, 0.2);
    EXPECT_EQ(c.ejectAttempts, 5);
    EXPECT_EQ(c.retryDelay, 2.0);
    // A report never filled in holds a failed result with the text not run.
    EXPECT_EQ(ResolverReport{}.result, EjectResult::failed("not run"));
}
