// The scan as the user when lsof is missing or hangs, on a real drive held by real processes: the
// scan ends within its time-out with what it could learn, and nothing crashes.
#include "Core/Classifier.h"
#include "Core/HolderCatalog.h"
#include "Core/HolderScanner.h"
#include "Platform/ProcessInspector.h"
#include "tests/support/LsofLoad.h"
#include "tests/support/TestSupport.h"

#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::HeldProcess;
using test::LoopDrive;
using test::TempDir;

class ScanFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUORVEL_REQUIRE_ROOT();
        std::string why;
        drive = LoopDrive::create({.labels = {"QT-FLT-LSOF"}}, &why);
        ASSERT_TRUE(drive) << why;
        mount = drive->mountPaths().at(0);
        const std::string file = drive->makeFile("a.txt");
        first = HeldProcess::holder({"--read", file});
        second = HeldProcess::holder({"--cwd", mount});
        ASSERT_TRUE(first && second);
    }

    HolderScanner scanner(const std::string& lsofPath) const {
        HolderScanner s(std::make_shared<ProcessInspector>(), {});
        s.lsofPath = lsofPath;
        return s;
    }

    std::unique_ptr<LoopDrive> drive;
    std::string mount;
    std::unique_ptr<HeldProcess> first, second;
};

// Without lsof nothing is found by scanning, but the process the system named as the one that
// refused the eject is still reported.
TEST_F(ScanFaultTest, MissingLsofFindsOnlyTheProcessTheSystemNamed) {
    const auto s = scanner("/nonexistent/lsof");
    const auto none = s.scan(std::vector<std::string>{mount});
    EXPECT_TRUE(none.holders.empty());
    EXPECT_EQ(none.incomplete, "lsof could not be started"); // not "nothing holds it"

    const auto named = s.scan(std::vector<std::string>{mount}, second->pid());
    EXPECT_FALSE(named.sawEverything);
    ASSERT_EQ(named.holders.size(), 1u);
    EXPECT_EQ(named.holders[0].id(), second->pid());
    EXPECT_TRUE(named.holders[0].namedByMacOSOnly);
}

// An lsof that reports one holder, then hangs and ignores SIGTERM: the scan gives up after its
// time-out (the program is killed after the grace), keeps the record it got and classifies it.
TEST_F(ScanFaultTest, HangingLsofEndsAtTheTimeOutWithWhatItPrinted) {
    TempDir dir;
    const std::string pidFile = dir.path() + "/lsof.pid";
    const std::string fake = dir.path() + "/lsof";
    {
        std::ofstream script(fake);
        script << "#!/bin/sh\n"
               << "trap '' TERM\n"
               << "echo $$ > '" << pidFile << "'\n"
               << "printf 'p" << first->pid() << "\\ncquorvel-test-ho\\nR1\\nu0\\n"
               << "f3\\nar\\ntREG\\nn" << mount << "/a.txt\\n'\n"
               << "exec sleep 600\n";
    }
    ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);

    const auto s = scanner(fake);
    auto pending =
        std::async(std::launch::async, [&] { return s.scan(std::vector<std::string>{mount}); });
    const auto limit = std::chrono::duration<double>(HolderScanner::lsofTimeout +
                                                     Subprocess::killGraceSeconds + 30);
    ASSERT_EQ(pending.wait_for(limit), std::future_status::ready) << "the scan did not end";
    const auto result = pending.get();

    EXPECT_FALSE(result.sawEverything);
    EXPECT_EQ(result.incomplete, "lsof ran out of time");
    ASSERT_EQ(result.holders.size(), 1u) << "the record printed before the hang is kept";
    EXPECT_EQ(result.holders[0].id(), first->pid());
    const Classifier classifier(HolderCatalog::bundled(), mount, {}, 0, false);
    EXPECT_EQ(classifier.assess(result.holders).size(), 1u);

    // The hung program is gone, not left behind.
    std::ifstream in(pidFile);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid);
    EXPECT_NE(::kill(pid, 0), 0) << "the hung lsof still runs";
}

// An lsof cut short by the time-out in the middle of a line: the cut line is not a file.
TEST_F(ScanFaultTest, LineCutByTheTimeOutIsDropped) {
    TempDir dir;
    const std::string fake = dir.path() + "/lsof";
    {
        std::ofstream script(fake);
        script << "#!/bin/sh\n"
               << "printf 'p" << first->pid() << "\\ncquorvel-test-ho\\nR1\\nu0\\n"
               << "f3\\nar\\ntREG\\nn" << mount << "/a.txt\\nf4\\nar\\ntREG\\nn" << mount
               << "/a.t'\n"
               << "exec sleep 600\n";
    }
    ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);

    auto s = scanner(fake);
    s.lsofTimeoutSeconds = 1.0;
    const auto result = s.scan(std::vector<std::string>{mount});
    EXPECT_EQ(result.incomplete, "lsof ran out of time");
    ASSERT_EQ(result.holders.size(), 1u);
    std::vector<std::string> paths;
    for (const auto& file : result.holders[0].process.files)
        paths.push_back(file.path);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), mount + "/a.txt"), 1);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), mount + "/a.t"), 0);
}

// The real lsof, slowed down for real by processes with many descriptors elsewhere, against a
// time limit it cannot meet: the look is cut short and says so; with the full limit the same
// machine gives a whole look that finds both holders.
TEST_F(ScanFaultTest, RealLsofSlowedDownPastItsLimitIsALookCutShort) {
    const auto load = test::lsofLoad();
    ASSERT_EQ(load.size(), 4u);
    auto s = scanner("/usr/bin/lsof");
    s.lsofTimeoutSeconds = 0.2;
    const auto cut = s.scan(std::vector<std::string>{mount});
    EXPECT_EQ(cut.incomplete, "lsof ran out of time");
    EXPECT_FALSE(cut.sawEverything);

    s.lsofTimeoutSeconds = HolderScanner::lsofTimeout;
    const auto whole = s.scan(std::vector<std::string>{mount});
    EXPECT_EQ(whole.incomplete, std::nullopt);
    std::vector<int32_t> pids;
    for (const auto& h : whole.holders)
        pids.push_back(h.id());
    EXPECT_EQ(pids, (std::vector<int32_t>{std::min(first->pid(), second->pid()),
                                          std::max(first->pid(), second->pid())}));
}

} // namespace
} // namespace quorvel
