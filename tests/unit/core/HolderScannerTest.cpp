/*
 * Tests how HolderScanner turns lsof output and process facts into a list of holders. `merge`
 * takes parsed lsof records and an optional dissenter pid, and looks up each pid's facts through a
 * ProcessInspecting object, here a fake or a deliberately slow one. `scan`, and the split `begin`
 * then `finish`, choose between the `rootScan` callback and running the program at `lsofPath` on
 * the paths that exist. The result reports `sawEverything`, and `incomplete` says why a look was
 * cut short. FakeLsof and inline shell scripts stand in for lsof, so arguments, exit status,
 * signals and timeouts can be checked without the real tool.
 */
#include "Core/HolderScanner.h"

#include "tests/support/FakeProcessInspector.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace quorvel;

namespace {

// Builds the facts the inspector reports for a live pid. startTime is derived from the pid so
// every pid differs predictably; pid 10 gives 1700000000000010. Tests compare whole details with
// `==` against a fresh `live(...)`, so every field set here must match.
ProcessDetails live(int32_t pid, std::string name, uint32_t uid = 501, int32_t ppid = 1) {
    ProcessDetails d;
    d.pid = pid;
    d.name = std::move(name);
    d.uid = uid;
    d.ppid = ppid;
    d.startTime = 1700000000000000ull + pid;
    d.path = "/usr/bin/" + d.name;
    return d;
}

// uid 501 and ppid 1 match the defaults of `live`, so a record and its facts agree unless a test
// says otherwise.
LsofProcess record(int32_t pid, std::string command, std::vector<OpenFile> files = {}) {
    return LsofProcess(pid, std::move(command), 501, 1, std::move(files));
}

// Keeps holder order, so comparing the vectors checks order as well as membership.
std::vector<int32_t> pids(const std::vector<Holder>& holders) {
    std::vector<int32_t> out;
    for (const auto& h : holders)
        out.push_back(h.id());
    return out;
}

// A file that does not exist yet reads as an empty string, which the pid-file polling loop further
// down relies on.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A stand-in for lsof: records its arguments, one per line, and prints a fixed answer.
struct FakeLsof {
    quorvel::test::TempDir dir;
    // Both paths use `dir`, which is initialised first because members initialise in declaration
    // order; moving `dir` below them would read an unset folder.
    std::string path = dir.path() + "/lsof";
    std::string argsFile = dir.path() + "/args";

    // The answer goes into its own file and the script `cat`s it, so lsof text never needs shell
    // quoting. The script writes its arguments before printing, and mode 0755 lets the scanner
    // exec it.
    explicit FakeLsof(const std::string& output, int status = 0) {
        std::ofstream(dir.path() + "/out") << output;
        std::ofstream script(path);
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << argsFile << "'\ncat '" << dir.path()
               << "/out'\nexit " << status << "\n";
        script.close();
        ::chmod(path.c_str(), 0755);
    }
    // The args file is written only by the script, so its existence proves the scanner started
    // this program.
    bool ran() const { return ::access(argsFile.c_str(), F_OK) == 0; }
    std::string args() const { return slurp(argsFile); }
};

} // namespace

// The inspector knows three live pids. pid 30 runs as uid 0, which lets dissenter tests check that
// uid is carried into the built process.
class HolderScannerMerge : public testing::Test {
protected:
    std::shared_ptr<FakeProcessInspector> inspector = std::make_shared<FakeProcessInspector>(
        std::vector<ProcessDetails>{live(10, "vim"), live(20, "bash"), live(30, "mds", 0)});
    HolderScanner scanner{inspector};
};

// pid 10 appears twice; only the first record's command and file survive. The test's own pid is
// dropped, and the details come from the inspector, not from lsof.
TEST_F(HolderScannerMerge, FirstRecordOfAPidWinsAndOwnPidIsLeftOut) {
    const auto holders = scanner.merge(
        {record(10, "vim", {OpenFile("4", 'r', "REG", "/m/a")}), record(::getpid(), "me"),
         record(10, "vim2", {OpenFile("5", 'w', "REG", "/m/b")}), record(20, "bash")},
        std::nullopt);
    ASSERT_EQ(pids(holders), (std::vector<int32_t>{10, 20}));
    EXPECT_EQ(holders[0].process.command, "vim");
    ASSERT_EQ(holders[0].process.files.size(), 1u);
    EXPECT_EQ(holders[0].process.files[0].path, "/m/a");
    EXPECT_EQ(holders[0].details, live(10, "vim"));
    EXPECT_FALSE(holders[0].namedByMacOSOnly);
}

// Neither pid is known to the inspector, so the details are built from lsof. The expected values
// are pid, the command as name, ppid 1 and uid 0 when lsof gave no uid. For 78 the record's own
// ppid 20 and uid 501 are kept.
TEST_F(HolderScannerMerge, GoneProcessKeepsWhatLsofToldWithFallbackDetails) {
    LsofProcess bare(77, "gone", std::nullopt);
    LsofProcess known(78, "gone2", 501u, 20);
    const auto holders = scanner.merge({bare, known}, std::nullopt);
    ASSERT_EQ(holders.size(), 2u);
    ProcessDetails expected;
    expected.pid = 77;
    expected.name = "gone";
    expected.ppid = 1;
    expected.uid = 0;
    EXPECT_EQ(holders[0].details, expected);
    EXPECT_EQ(holders[1].details.ppid, 20);
    EXPECT_EQ(holders[1].details.uid, 501u);
}

// The second argument of merge is the dissenter. pid 30 is missing from lsof, so it is appended
// with a process built from the inspector's facts and no files. pid 10 is already listed, so it is
// not repeated and the flag stays false. With no records, none of 0, -5 or 999 yields a holder.
TEST_F(HolderScannerMerge, DissenterIsAppendedLastOnlyWhenLsofMissedIt) {
    auto holders = scanner.merge({record(10, "vim")}, 30);
    ASSERT_EQ(pids(holders), (std::vector<int32_t>{10, 30}));
    EXPECT_TRUE(holders[1].namedByMacOSOnly);
    EXPECT_EQ(holders[1].process, LsofProcess(30, "mds", 0u, 1));
    EXPECT_EQ(holders[1].details, live(30, "mds", 0));

    holders = scanner.merge({record(10, "vim")}, 10);
    ASSERT_EQ(pids(holders), std::vector<int32_t>{10});
    EXPECT_FALSE(holders[0].namedByMacOSOnly);

    for (int32_t nobody : {0, -5, 999})
        EXPECT_EQ(pids(scanner.merge({}, nobody)), std::vector<int32_t>{}) << nobody;
}

// The own pid is dropped from lsof records, but it is still reported when named as the dissenter;
// `set` gives the fake its facts first.
TEST_F(HolderScannerMerge, OwnPidAsDissenterIsReported) {
    inspector->set(live(::getpid(), "quorvel"));
    const auto holders = scanner.merge({record(::getpid(), "quorvel")}, ::getpid());
    ASSERT_EQ(pids(holders), std::vector<int32_t>{::getpid()});
    EXPECT_TRUE(holders[0].namedByMacOSOnly);
}

// Answers later for lower pids, so facts read on several threads finish out of order.
class SlowInspector : public ProcessInspecting {
public:
    // The wait is 3000 minus pid×10 microseconds, clamped at zero. pid 1 waits 2990µs and pid 300
    // none, so lookups finish in roughly reverse pid order.
    std::optional<ProcessDetails> details(int32_t pid) const override {
        std::this_thread::sleep_for(std::chrono::microseconds(std::max(0, 3000 - pid * 10)));
        if (pid % 7 == 0)
            return std::nullopt; // gone
        return live(pid, "p" + std::to_string(pid));
    }
};

TEST(HolderScannerMergeMany, ConcurrentFactsKeepLsofOrderAndFirstRecord) {
    const HolderScanner scanner(std::make_shared<SlowInspector>());
    std::vector<LsofProcess> records;
    std::vector<int32_t> expected;
    // Pids in a scrambled order, each twice (the second record must lose), the own pid between.
    for (int32_t i = 0; i < 300; ++i) {
        // 37 and 300 share no factor, so i = 0..299 visits each pid 1..300 exactly once; i=1 gives
        // 38 and i=9 gives 34.
        const int32_t pid = 1 + (i * 37) % 300;
        records.push_back(record(pid, "first" + std::to_string(pid)));
        expected.push_back(pid);
    }
    // Sits between the two passes, so it must be dropped without shifting the order of the others.
    records.push_back(record(::getpid(), "me"));
    for (int32_t pid = 1; pid <= 300; ++pid)
        records.push_back(record(pid, "second"));

    const auto holders = scanner.merge(records, std::nullopt);
    ASSERT_EQ(pids(holders), expected);
    for (const auto& h : holders) {
        EXPECT_EQ(h.process.command, "first" + std::to_string(h.id()));
        EXPECT_EQ(h.details.pid, h.id());
        // A gone process keeps lsof's name; a live one has its own facts.
        EXPECT_EQ(h.details.name,
                  h.id() % 7 == 0 ? h.process.command : "p" + std::to_string(h.id()));
    }
}

// lsofText is lsof's `-F` field output: p pid, c command, u uid, f descriptor, a access, t type, n
// name. It describes one holder, pid 10, with file a under mountA.
class HolderScannerScan : public testing::Test {
protected:
    quorvel::test::TempDir mountA, mountB;
    std::shared_ptr<FakeProcessInspector> inspector =
        std::make_shared<FakeProcessInspector>(std::vector<ProcessDetails>{live(10, "vim")});
    const std::string lsofText = "p10\ncvim\nu501\nf4\nar\ntREG\nn" + mountA.path() + "/a\n";
};

// No given path exists, so neither rootScan nor lsof runs. Only the dissenter 10 comes back,
// flagged, and the look does not count as complete.
TEST_F(HolderScannerScan, NoExistingPathRunsNothing) {
    FakeLsof lsof(lsofText);
    std::atomic<int> rootCalls = 0;
    HolderScanner scanner(inspector, [&](const std::vector<std::string>&) {
        ++rootCalls;
        return std::optional<std::string>(lsofText);
    });
    scanner.lsofPath = lsof.path;
    const auto result = scanner.scan(std::vector<std::string>{"/nonexistent/quorvel-x"}, 10);
    EXPECT_FALSE(result.sawEverything);
    EXPECT_EQ(pids(result.holders), std::vector<int32_t>{10});
    EXPECT_TRUE(result.holders[0].namedByMacOSOnly);
    EXPECT_EQ(rootCalls, 0);
    EXPECT_FALSE(lsof.ran());
}

// rootScan receives only the existing paths, in the order given. Its answer, even an empty one, is
// final, and lsof is not run.
TEST_F(HolderScannerScan, RootAnswerIsUsedEvenWhenEmpty) {
    FakeLsof lsof(lsofText);
    std::vector<std::string> asked;
    HolderScanner scanner(inspector, [&](const std::vector<std::string>& paths) {
        asked = paths;
        return std::optional<std::string>("");
    });
    scanner.lsofPath = lsof.path;
    const auto result = scanner.scan({mountA.path(), "/nonexistent/quorvel-x", mountB.path()});
    EXPECT_TRUE(result.sawEverything);
    EXPECT_TRUE(result.holders.empty());
    EXPECT_EQ(asked, (std::vector<std::string>{mountA.path(), mountB.path()}));
    EXPECT_FALSE(lsof.ran());

    // rootScan is a plain member, so it can be replaced between scans.
    scanner.rootScan = [&](const std::vector<std::string>&) {
        return std::optional<std::string>(lsofText);
    };
    const auto rooted = scanner.scan(std::vector<std::string>{mountA.path()});
    EXPECT_TRUE(rooted.sawEverything);
    EXPECT_EQ(pids(rooted.holders), std::vector<int32_t>{10});
}

// A rootScan that returns nullopt falls back to lsof as the user. The fake exits with status 1 and
// prints nothing on stderr, yet its holder is kept.
TEST_F(HolderScannerScan, WithoutRootAnswerLsofRunsAsTheUserOnKeptPaths) {
    FakeLsof lsof(lsofText, 1);
    HolderScanner scanner(
        inspector, [](const std::vector<std::string>&) { return std::optional<std::string>(); });
    scanner.lsofPath = lsof.path;
    const auto result = scanner.scan({"/nonexistent/quorvel-x", mountA.path(), mountB.path()});
    EXPECT_FALSE(result.sawEverything);
    ASSERT_EQ(pids(result.holders), std::vector<int32_t>{10});
    EXPECT_EQ(result.holders[0].process.files.at(0).path, mountA.path() + "/a");
    // -w, -n and -P quiet warnings and skip host and port lookups, and -F selects the fields. `--`
    // ends options, so a path starting with '-' is still read as a path.
    EXPECT_EQ(lsof.args(),
              "-w\n-n\n-P\n-F\npcRuftaGn\n--\n" + mountA.path() + "\n" + mountB.path() + "\n");
}

TEST_F(HolderScannerScan, NoRootScanAndOnePathForm) {
    FakeLsof lsof(lsofText);
    HolderScanner scanner(inspector);
    EXPECT_EQ(scanner.lsofPath, "/usr/bin/lsof");
    scanner.lsofPath = lsof.path;
    EXPECT_EQ(pids(scanner.scan(mountA.path())), std::vector<int32_t>{10});
    EXPECT_EQ(lsof.args(), "-w\n-n\n-P\n-F\npcRuftaGn\n--\n" + mountA.path() + "\n");
}

// The program at lsofPath cannot be started, so only the dissenter is reported.
TEST_F(HolderScannerScan, LsofThatCannotStartGivesOnlyTheDissenter) {
    HolderScanner scanner(inspector);
    scanner.lsofPath = mountB.path() + "/missing-lsof";
    const auto result = scanner.scan(std::vector<std::string>{mountA.path()}, 10);
    EXPECT_FALSE(result.sawEverything);
    EXPECT_EQ(pids(result.holders), std::vector<int32_t>{10});
}

// lsof stand-ins that end in the ways a look can be cut short; the holders they did write whole
// are still reported.
TEST_F(HolderScannerScan, LookCutShortSaysWhyAndKeepsWhatItSaw) {
    quorvel::test::TempDir dir;
    const std::string seen = "p10\ncvim\nf4\nar\ntREG\nn" + mountA.path() + "/a\n";
    // `half` ends without a newline, so its name line is cut mid-word. Whether that second file
    // counts depends on how the script ended.
    const std::string half = "f5\nar\ntREG\nn" + mountA.path() + "/half-wri";
    struct Case {
        std::string script;
        std::optional<std::string> why;
        size_t files;
    };
    for (const auto& c : std::vector<Case>{
             {"printf '%s' \"$OUT\"; exec sleep 30", "lsof ran out of time", 1},
             {"printf '%s' \"$OUT\"; kill -9 $$", "lsof was ended by signal 9", 1},
             {"printf '%s' \"$OUT\"; echo 'lsof: status error' >&2; exit 1",
              "lsof failed with status 1: lsof: status error", 1},
             {"printf '%s' \"$OUT\"; exit 1", std::nullopt, 2},
         }) {
        const std::string path = dir.path() + "/lsof";
        std::ofstream(path) << "#!/bin/sh\n" << c.script << "\n";
        ::chmod(path.c_str(), 0755);
        // The script prints $OUT, so both texts reach it through the environment.
        quorvel::test::ScopedEnv out("OUT", seen + half);
        HolderScanner scanner(inspector);
        scanner.lsofPath = path;
        // Half a second, so the `sleep 30` case is ended by the time limit rather than finishing.
        scanner.lsofTimeoutSeconds = 0.5;
        const auto result = scanner.scan(std::vector<std::string>{mountA.path()});
        EXPECT_EQ(result.incomplete, c.why) << c.script;
        EXPECT_FALSE(result.sawEverything);
        ASSERT_EQ(pids(result.holders), std::vector<int32_t>{10}) << c.script;
        // A line cut in the middle counts only when lsof ended normally.
        EXPECT_EQ(result.holders[0].process.files.size(), c.files) << c.script;
    }

    HolderScanner missing(inspector);
    missing.lsofPath = dir.path() + "/no-lsof";
    EXPECT_EQ(missing.scan(std::vector<std::string>{mountA.path()}).incomplete,
              "lsof could not be started");
    // A root answer is a whole look.
    HolderScanner rooted(inspector, [&](const std::vector<std::string>&) {
        return std::optional<std::string>(seen);
    });
    EXPECT_EQ(rooted.scan(std::vector<std::string>{mountA.path()}).incomplete, std::nullopt);
}

// A look begun before the caller knows the drive is finished later with what lsof said then,
// and one the caller drops ends its lsof.
TEST_F(HolderScannerScan, BegunLookIsFinishedLaterOrEndsItsLsof) {
    FakeLsof lsof(lsofText);
    // An empty RootScan makes the look run lsof.
    HolderScanner scanner(inspector, {});
    scanner.lsofPath = lsof.path;
    auto begun = scanner.begin({mountA.path()});
    EXPECT_EQ(begun.mountPaths(), std::vector<std::string>{mountA.path()});
    auto moved = std::move(begun);
    const auto result = scanner.finish(std::move(moved), 10);
    EXPECT_EQ(pids(result.holders), std::vector<int32_t>{10});
    EXPECT_EQ(result.incomplete, std::nullopt);

    quorvel::test::TempDir dir;
    const std::string slow = dir.path() + "/lsof", pidFile = dir.path() + "/pid";
    // `exec` replaces the shell with sleep under the same pid, so the recorded pid is the process
    // that must be ended.
    std::ofstream(slow) << "#!/bin/sh\necho $$ > '" << pidFile << "'\nexec sleep 60\n";
    ::chmod(slow.c_str(), 0755);
    scanner.lsofPath = slow;
    {
        const auto dropped = scanner.begin({mountA.path()});
        // Polls for up to 2 seconds, 200 waits of 10ms, until the script has recorded its pid
        // before the begun look is dropped.
        for (int i = 0; i < 200 && slurp(pidFile).empty(); ++i)
            ::usleep(10'000);
    }
    const int pid = std::atoi(slurp(pidFile).c_str());
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0); // ended and reaped
}

// What a begun look prepares meanwhile it holds itself, so the scanner that began it may go
// first: here the preparation goes on after that scanner is gone, and another finishes the look.
TEST_F(HolderScannerScan, BegunLookOutlivesTheScannerThatBeganIt) {
    FakeLsof lsof(lsofText);
    std::promise<void> scannerGone;
    auto first = std::make_unique<HolderScanner>(inspector, HolderScanner::RootScan{});
    first->lsofPath = lsof.path;
    // The hook blocks until the promise is set after `first` is destroyed, so preparation is still
    // going while its scanner no longer exists.
    first->whileLsofRuns = [gone = scannerGone.get_future().share()] { gone.wait(); };
    auto begun = first->begin({mountA.path()});
    // A copy of the scanner finishes the look, so finishing cannot depend on the scanner that
    // began it.
    const HolderScanner second = *first;
    first.reset();
    scannerGone.set_value();
    const auto result = second.finish(std::move(begun), 10);
    EXPECT_EQ(pids(result.holders), std::vector<int32_t>{10});
    EXPECT_EQ(result.incomplete, std::nullopt);
}

// The variable can only shorten the limit: 0.25 is taken, while empty, zero, negative,
// not-below-default, suffixed and non-finite values all leave the default.
TEST(HolderScannerLook, TimeLimitCanOnlyBeLoweredFromTheEnvironment) {
    const auto limitWith = [](std::optional<std::string> value) {
        quorvel::test::ScopedEnv env(std::string(HolderScanner::lsofTimeoutVariable), value);
        return HolderScanner(nullptr).lsofTimeoutSeconds;
    };
    EXPECT_EQ(limitWith(std::nullopt), HolderScanner::lsofTimeout);
    EXPECT_EQ(limitWith("0.25"), 0.25);
    for (const char* ignored : {"", "0", "-1", "30", "20", "1s", "nan", "inf"})
        EXPECT_EQ(limitWith(ignored), HolderScanner::lsofTimeout) << ignored;
}
