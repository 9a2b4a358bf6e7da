#include "Core/Classifier.h"
#include "Core/Drive.h"
#include "Core/Ejector.h"
#include "Core/HolderCatalog.h"
#include "Core/HolderScanner.h"
#include "Core/ProcessControl.h"
#include "Core/Resolver.h"
#include "Platform/LinuxDiskSession.h"
#include "Platform/ProcessInspector.h"
#include "tests/support/LsofLoad.h"
#include "tests/support/TestSupport.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>

using namespace quorvel;
using namespace quorvel::test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using Step = ResolverReport::Step;
using SkipReason = ResolverReport::SkipReason;

namespace {

std::optional<Drive> driveAt(const std::string& mountPath) {
    LinuxDiskSession session;
    for (const auto& drive : Drive::group(Volume::mounted(session))) {
        const auto paths = drive.mountPaths();
        if (std::find(paths.begin(), paths.end(), mountPath) != paths.end())
            return drive;
    }
    return std::nullopt;
}

// The classify recipe: a scan of the drive's mount paths as the user, classified against the
// bundled catalog with this process's ancestry and user; with the scan's reason when lsof was cut
// short by its time limit.
Resolver::Look look(const std::vector<std::string>& mountPaths,
                    double lsofTimeout = HolderScanner::lsofTimeout) {
    auto inspector = std::make_shared<ProcessInspector>();
    HolderScanner scanner(inspector, {});
    scanner.lsofTimeoutSeconds = lsofTimeout;
    const auto scan = scanner.scan(mountPaths);
    Classifier classifier(HolderCatalog::bundled(), mountPaths, inspector->ancestry(::getpid()),
                          ::getuid(), scan.sawEverything);
    return {classifier.assess(scan.holders), scan.incomplete};
}

std::vector<Assessment> classify(const std::vector<std::string>& mountPaths) {
    return look(mountPaths).assessments;
}

std::optional<Assessment> find(const std::vector<Assessment>& list, pid_t pid) {
    for (const auto& a : list)
        if (a.id() == pid)
            return a;
    return std::nullopt;
}

// Our holders are children of the test, so they stay zombies until reaped; the resolver runs on
// a worker thread while this thread reaps them, as init would for a real holder.
ResolverReport runReaping(const Resolver& resolver, const Drive& drive,
                          const std::vector<Assessment>& closing,
                          const std::vector<HeldProcess*>& holders) {
    auto pending = std::async(std::launch::async, [&] { return resolver.run(drive, closing); });
    while (pending.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        for (auto* h : holders)
            h->alive();
    return pending.get();
}

// Lines "line <n>" with consecutive numbers: what the writing holder appends.
bool isIntactLog(const std::string& path, size_t* count) {
    std::ifstream in(path);
    long expected = -1;
    size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) {
        if (line.rfind("line ", 0) != 0)
            return false;
        const long value = std::stol(line.substr(5));
        if (expected >= 0 && value != expected)
            return false;
        expected = value + 1;
    }
    *count = n;
    return n > 0;
}

struct Log {
    std::mutex mutex;
    std::vector<std::string> lines;
    // Runs on the resolver's thread right after a line is kept, before the resolver goes on.
    std::function<void(const std::string&)> onLine;
    Resolver::LogFunction function() {
        return [this](const std::string& line) {
            {
                std::lock_guard lock(mutex);
                lines.push_back(line);
            }
            if (onLine)
                onLine(line);
        };
    }
};

} // namespace

// Four holders on one drive: one that leaves on SIGTERM, an "ask" one and a "safe" one that both
// ignore it, and one that starts writing while the run is under way (once it was asked to close,
// so after the resolver's first look and before its look at the leftovers). The writer is never
// killed and its file stays intact; the drive stays busy because two holders are left.
TEST(ResolverIntegrationTest, MisbehavingHoldersOnARealDrive) {
    QUORVEL_REQUIRE_ROOT();
    std::string why;
    LoopDriveOptions options;
    options.labels = {"QT-RES-MIX"};
    auto loop = LoopDrive::create(options, &why);
    ASSERT_TRUE(loop) << why;
    const std::string mount = loop->mountPaths().at(0);
    const std::string lateFile = mount + "/late.txt";

    auto polite =
        HeldProcess::holder({"--read", loop->makeFile("polite.txt"), "--name", "qtres-polite"});
    auto askStubborn = HeldProcess::holder(
        {"--read", loop->makeFile("ask.txt"), "--ignore-term", "--name", "qtres-ask"});
    auto safeStubborn = HeldProcess::holder(
        {"--read", loop->makeFile("safe.txt"), "--ignore-term", "--name", "qtres-safe"});
    auto late = HeldProcess::holder(
        {"--write-on-signal", lateFile, "--ignore-term", "--name", "qtres-late"});
    ASSERT_TRUE(polite && askStubborn && safeStubborn && late);

    const auto drive = driveAt(mount);
    ASSERT_TRUE(drive) << "the loop drive is not listed as a drive";

    // What the user agreed to close. The catalog knows no test program, so each gets the verdict
    // this test needs.
    const auto scanned = classify(drive->mountPaths());
    std::vector<Assessment> closing;
    for (auto [holder, category] : {std::pair{polite.get(), HolderCategory::ask},
                                    std::pair{askStubborn.get(), HolderCategory::ask},
                                    std::pair{safeStubborn.get(), HolderCategory::safe},
                                    std::pair{late.get(), HolderCategory::safe}}) {
        auto a = find(scanned, holder->pid());
        ASSERT_TRUE(a) << "holder " << holder->pid() << " not found by the scan";
        ASSERT_TRUE(a->holder.process.writeFiles().empty());
        a->category = category;
        a->action = HolderAction::term;
        a->isOwnedByUser = true;
        closing.push_back(*a);
    }

    // The late holder starts writing when the resolver has asked it to close; the resolver goes
    // on only once its first line is on the drive, however slow the machine.
    Log log;
    const std::string lateTerm = "term qtres-late pid " + std::to_string(late->pid()) + " ";
    bool lateStarted = false;
    log.onLine = [&](const std::string& line) {
        if (line.rfind(lateTerm, 0) != 0)
            return;
        ::kill(late->pid(), SIGUSR1);
        size_t lines = 0;
        lateStarted = waitFor(30, [&] { return isIntactLog(lateFile, &lines); });
    };
    ResolverConfig config;
    config.grace = 6.0;
    config.ejectAttempts = 2;
    config.retryDelay = 0.5;
    const auto mountPaths = drive->mountPaths();
    Resolver resolver(
        std::make_shared<ProcessControl>(std::make_shared<ProcessInspector>(), mountPaths),
        std::make_shared<Ejector>(), [mountPaths] { return look(mountPaths); }, {}, {}, config,
        log.function());
    const auto report =
        runReaping(resolver, *drive, closing,
                   {polite.get(), askStubborn.get(), safeStubborn.get(), late.get()});

    ASSERT_TRUE(lateStarted) << "the late holder never wrote";
    const int32_t p = polite->pid(), a = askStubborn->pid(), s = safeStubborn->pid(),
                  w = late->pid();
    EXPECT_THAT(report.steps, Contains(Step::gentle(p, HolderAction::term)));
    EXPECT_THAT(report.steps, Contains(Step::gentle(a, HolderAction::term)));
    EXPECT_THAT(report.steps, Contains(Step::gentle(s, HolderAction::term)));
    EXPECT_THAT(report.steps, Contains(Step::stillOpen(a)));
    EXPECT_THAT(report.steps, Contains(Step::forced(s)));
    EXPECT_THAT(report.steps, Contains(Step::skipped(w, SkipReason::startedWriting)));
    EXPECT_THAT(report.steps, Not(Contains(Step::forced(w))));
    EXPECT_THAT(report.steps, Not(Contains(Step::forced(a))));
    EXPECT_EQ(report.steps.back(), Step::ejectAttempt(2));
    EXPECT_THAT(report.ended, ElementsAre(p, s));
    EXPECT_THAT(report.stillOpen, ElementsAre(a));
    EXPECT_THAT(report.skipped, ElementsAre(w));
    EXPECT_TRUE(report.result.isBusy()) << report.result.description();

    EXPECT_TRUE(polite->waitGone(10));
    EXPECT_EQ(safeStubborn->exitSignal(), SIGKILL);
    EXPECT_TRUE(askStubborn->alive());
    EXPECT_TRUE(late->alive());
    EXPECT_TRUE(loop->isMounted());

    // The writer kept writing through the whole run, every line in place.
    size_t before = 0, after = 0;
    EXPECT_TRUE(isIntactLog(lateFile, &before));
    EXPECT_TRUE(waitFor(10, [&] { return isIntactLog(lateFile, &after) && after > before; }));
    EXPECT_TRUE(isIntactLog(lateFile, &after));

    EXPECT_THAT(log.lines, Contains("SIGKILL qtres-safe pid " + std::to_string(s) +
                                    " (safe, didn't close in 6.0s)"));
    EXPECT_THAT(log.lines,
                Contains("skipped qtres-late pid " + std::to_string(w) + ": startedWriting"));
    EXPECT_THAT(log.lines, Contains("term qtres-ask pid " + std::to_string(a) + " [" +
                                    closing[1].rowID + "]"));
    for (const auto& line : log.lines)
        EXPECT_EQ(line.rfind("ejected ", 0), std::string::npos) << line;
}

// Everything closes, the drive is ejected on the first attempt and the loop device is gone.
TEST(ResolverIntegrationTest, ClosesEverythingAndEjects) {
    QUORVEL_REQUIRE_ROOT();
    std::string why;
    LoopDriveOptions options;
    options.labels = {"QT-RES-OK"};
    auto loop = LoopDrive::create(options, &why);
    ASSERT_TRUE(loop) << why;
    const std::string mount = loop->mountPaths().at(0);

    auto polite = HeldProcess::holder({"--read", loop->makeFile("a.txt"), "--cwd", mount});
    auto stubborn = HeldProcess::holder({"--read", loop->makeFile("b.txt"), "--ignore-term"});
    ASSERT_TRUE(polite && stubborn);
    const auto drive = driveAt(mount);
    ASSERT_TRUE(drive);

    std::vector<Assessment> closing;
    for (auto* holder : {polite.get(), stubborn.get()}) {
        auto a = find(classify(drive->mountPaths()), holder->pid());
        ASSERT_TRUE(a);
        a->category = HolderCategory::safe;
        a->action = HolderAction::term;
        closing.push_back(*a);
    }

    Log log;
    ResolverConfig config;
    config.grace = 1.0;
    const auto mountPaths = drive->mountPaths();
    Resolver resolver(
        std::make_shared<ProcessControl>(std::make_shared<ProcessInspector>(), mountPaths),
        std::make_shared<Ejector>(), [mountPaths] { return look(mountPaths); }, {}, {}, config,
        log.function());
    const auto report = runReaping(resolver, *drive, closing, {polite.get(), stubborn.get()});

    EXPECT_THAT(report.steps, ElementsAre(Step::gentle(polite->pid(), HolderAction::term),
                                          Step::gentle(stubborn->pid(), HolderAction::term),
                                          Step::forced(stubborn->pid()), Step::ejectAttempt(1)));
    EXPECT_THAT(report.ended, ElementsAre(polite->pid(), stubborn->pid()));
    EXPECT_EQ(report.result, EjectResult::ejected()) << report.result.description();
    EXPECT_FALSE(loop->isMounted());
    EXPECT_FALSE(loop->isAttached());
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back(), "ejected " + mount + " (attempt 1)");
}

// A holder that ended on SIGTERM but whose parent has not reaped it (here: this test, which
// does not wait for it) has closed all its files. It is gone: no SIGKILL, no "still open", and
// the drive ejects.
TEST(ResolverIntegrationTest, ClosedHolderThatIsNotReapedIsGone) {
    QUORVEL_REQUIRE_ROOT();
    std::string why;
    auto loop = LoopDrive::create({.labels = {"QTM-Z" + std::to_string(::getpid())}}, &why);
    ASSERT_TRUE(loop) << why;
    const std::string mount = loop->mountPaths().at(0);
    auto holder =
        HeldProcess::holder({"--read", loop->makeFile("z.txt"), "--name", "qtres-zombie"});
    ASSERT_TRUE(holder);
    const auto drive = driveAt(mount);
    ASSERT_TRUE(drive);
    auto a = find(classify(drive->mountPaths()), holder->pid());
    ASSERT_TRUE(a);
    a->category = HolderCategory::safe;
    a->action = HolderAction::term;

    Log log;
    ResolverConfig config;
    config.grace = 3.0;
    config.ejectAttempts = 2;
    config.retryDelay = 0.5;
    const auto mountPaths = drive->mountPaths();
    auto inspector = std::make_shared<ProcessInspector>();
    auto control = std::make_shared<ProcessControl>(inspector, mountPaths);
    Resolver resolver(
        control, std::make_shared<Ejector>(), [mountPaths] { return look(mountPaths); }, {}, {},
        config, log.function());
    const auto report = resolver.run(*drive, {*a}); // nobody reaps the holder meanwhile

    const int32_t p = holder->pid();
    EXPECT_EQ(inspector->stat(p).value_or(ProcessFacts::Stat{}).state, 'Z'); // still a zombie
    EXPECT_FALSE(control->isAlive(a->holder.details));
    EXPECT_THAT(report.steps,
                ElementsAre(Step::gentle(p, HolderAction::term), Step::ejectAttempt(1)));
    EXPECT_THAT(report.ended, ElementsAre(p));
    EXPECT_TRUE(report.stillOpen.empty());
    EXPECT_EQ(report.result, EjectResult::ejected()) << report.result.description();
    for (const auto& line : log.lines)
        EXPECT_EQ(line.find("SIGKILL"), std::string::npos) << line;
    EXPECT_EQ(holder->exitSignal(), SIGTERM);
}

// A holder the user chose while it only read starts writing; the resolver's look before closing
// is cut short (the real lsof, slowed down by many descriptors elsewhere, against a time limit it
// cannot meet). Nothing is closed on the strength of that look: the writer keeps writing, every
// line in place, and the report says why nothing was closed.
TEST(ResolverIntegrationTest, WriterCheckCutShortClosesNothing) {
    QUORVEL_REQUIRE_ROOT();
    std::string why;
    auto loop = LoopDrive::create({.labels = {"QTM-CUT" + std::to_string(::getpid())}}, &why);
    ASSERT_TRUE(loop) << why;
    const std::string mount = loop->mountPaths().at(0);
    const std::string file = mount + "/late.txt";
    auto holder =
        HeldProcess::holder({"--write-on-signal", file, "--ignore-term", "--name", "qtres-cut"});
    ASSERT_TRUE(holder);
    const auto drive = driveAt(mount);
    ASSERT_TRUE(drive);

    // What the user agreed to close: the holder as a whole look saw it, reading.
    auto chosen = find(classify(drive->mountPaths()), holder->pid());
    ASSERT_TRUE(chosen);
    ASSERT_TRUE(chosen->holder.process.writeFiles().empty());
    ::kill(holder->pid(), SIGUSR1); // and now it writes
    chosen->category = HolderCategory::safe;
    chosen->action = HolderAction::term;
    size_t lines = 0;
    ASSERT_TRUE(waitFor(10, [&] { return isIntactLog(file, &lines); })) << "never wrote";

    const auto load = lsofLoad();
    ASSERT_EQ(load.size(), 4u);
    Log log;
    ResolverConfig config;
    config.ejectAttempts = 1;
    const auto mountPaths = drive->mountPaths();
    Resolver resolver(
        std::make_shared<ProcessControl>(std::make_shared<ProcessInspector>(), mountPaths),
        std::make_shared<Ejector>(), [mountPaths] { return look(mountPaths, 0.2); }, {}, {}, config,
        log.function());
    const auto report = resolver.run(*drive, {*chosen});

    const int32_t p = holder->pid();
    ASSERT_TRUE(report.cutShort);
    EXPECT_EQ(report.cutShort->stage, ResolverReport::CutShortCheck::Stage::beforeClosing);
    EXPECT_EQ(report.cutShort->why, "lsof ran out of time");
    EXPECT_THAT(report.cutShort->spared, ElementsAre(p));
    EXPECT_THAT(report.steps,
                ElementsAre(Step::skipped(p, SkipReason::lookCutShort), Step::ejectAttempt(1)));
    EXPECT_TRUE(report.ended.empty());
    EXPECT_TRUE(report.result.isBusy()) << report.result.description();
    for (const auto& line : log.lines)
        EXPECT_EQ(line.find("qtres-cut"), std::string::npos) << line;

    EXPECT_TRUE(holder->alive());
    EXPECT_TRUE(loop->isMounted());
    size_t later = 0;
    EXPECT_TRUE(waitFor(10, [&] { return isIntactLog(file, &later) && later > lines; }));
    EXPECT_TRUE(isIntactLog(file, &later));
}
