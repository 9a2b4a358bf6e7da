#include "Core/Classifier.h"
#include "Core/HolderCatalog.h"
#include "Core/HolderScanner.h"
#include "Platform/ProcessInspector.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <unistd.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Kills whatever children a spawned shell has left when the test ends.
struct ChildReaper {
    pid_t parent;
    ~ChildReaper() {
        std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                         "/children");
        pid_t child;
        while (in >> child)
            ::kill(child, SIGKILL);
    }
};

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

// Real processes on a real drive, scanned with the real inspector and lsof, classified with the
// built-in catalog: one assessment per process, each with the row a user would expect.
TEST(HolderScanIntegration, ScanAndClassifyHoldersOfARealDrive) {
    QUORVEL_REQUIRE_ROOT();
    LoopDriveOptions options;
    options.labels = {"QT-HLD-SCAN"};
    std::string why;
    auto drive = LoopDrive::create(options, &why);
    ASSERT_TRUE(drive) << why;
    const std::string mount = drive->mountPaths().at(0);
    const std::string readFile = drive->makeFile("docs/a.txt");
    const std::string sharedFile = drive->makeFile("shared.txt");
    const std::string ownFile = drive->makeFile("own.txt");
    drive->makeFile("work/keep");

    auto writer = HeldProcess::holder({"--write", mount + "/out.log"});
    auto reader = HeldProcess::holder({"--read", readFile});
    auto otherReader = HeldProcess::holder({"--read", sharedFile}, otherUid());
    ASSERT_TRUE(writer && reader && otherReader);
    HeldProcess::Options shellOptions;
    shellOptions.program = "/bin/sh";
    // The child leaves the drive first, so only the shell sits in "work".
    shellOptions.args = {"-c", "cd '" + mount + "/work' && echo ready && (cd / && sleep 300); :"};
    auto shell = HeldProcess::spawn(shellOptions, &why);
    ASSERT_TRUE(shell) << why;
    ChildReaper reaper{shell->pid()};
    Fd own{::open(ownFile.c_str(), O_RDONLY)};
    ASSERT_GE(own.fd, 0);

    // The shell gets its child a moment after "ready".
    auto inspector = std::make_shared<ProcessInspector>();
    ASSERT_TRUE(test::waitFor(30, [&] {
        const auto d = inspector->details(shell->pid());
        return d && !d->childNames.empty();
    }));

    HolderScanner scanner(inspector);
    // The system names this very program as the dissenter: the own-pid rule covers lsof's
    // records only, so it is reported, and it is part of the own ancestry.
    const auto result = scanner.scan(drive->mountPaths(), ::getpid());
    EXPECT_FALSE(result.sawEverything);
    const Classifier classifier(HolderCatalog::bundled(), drive->mountPaths(),
                                inspector->ancestry(::getpid()), ::getuid(), result.sawEverything);
    const auto assessments = classifier.assess(result.holders);

    std::map<int32_t, Assessment> byPid;
    for (const auto& a : assessments)
        EXPECT_TRUE(byPid.emplace(a.id(), a).second) << "two assessments for pid " << a.id();
    std::set<int32_t> pids;
    for (const auto& [pid, a] : byPid)
        pids.insert(pid);
    EXPECT_EQ(pids, (std::set<int32_t>{writer->pid(), reader->pid(), otherReader->pid(),
                                       shell->pid(), ::getpid()}));

    struct Expect {
        int32_t pid;
        const char* row;
        HolderCategory category;
        bool owned;
        const char* inSentence;
    };
    const std::vector<Expect> expected = {
        {writer->pid(), "writing", HolderCategory::block, true, "\u201cout.log\u201d"},
        {reader->pid(), "unknown-reading", HolderCategory::ask, true, "\u201cdocs/a.txt\u201d"},
        {otherReader->pid(), "system", HolderCategory::ask, false, ""},
        {shell->pid(), "shell-busy", HolderCategory::ask, true, "in \u201cwork\u201d"},
        {::getpid(), "self", HolderCategory::self, true, ""},
    };
    for (const auto& e : expected) {
        const auto it = byPid.find(e.pid);
        ASSERT_NE(it, byPid.end()) << e.row;
        const Assessment& a = it->second;
        EXPECT_EQ(a.rowID, e.row) << a.sentence;
        EXPECT_EQ(a.category, e.category) << e.row;
        EXPECT_EQ(a.isOwnedByUser, e.owned) << e.row;
        EXPECT_FALSE(a.helperMayEnd) << e.row;
        EXPECT_NE(a.sentence.find(e.inSentence), std::string::npos) << a.sentence;
    }
    EXPECT_TRUE(byPid.at(::getpid()).holder.namedByMacOSOnly);
    EXPECT_NE(byPid.at(shell->pid()).sentence.find("sleep"), std::string::npos);
    // Writers first, then the program's own ancestry.
    ASSERT_GE(assessments.size(), 2u);
    EXPECT_EQ(assessments[0].id(), writer->pid());
    EXPECT_EQ(assessments[1].id(), ::getpid());
}

// The scanning program's own open files never make it a holder of its own.
TEST(HolderScanIntegration, OwnProcessIsNotAHolderWithoutBeingNamed) {
    QUORVEL_REQUIRE_ROOT();
    LoopDriveOptions options;
    options.labels = {"QT-HLD-OWN"};
    std::string why;
    auto drive = LoopDrive::create(options, &why);
    ASSERT_TRUE(drive) << why;
    Fd own{::open(drive->makeFile("own.txt").c_str(), O_RDONLY)};
    ASSERT_GE(own.fd, 0);
    HolderScanner scanner(std::make_shared<ProcessInspector>());
    const auto result = scanner.scan(drive->mountPaths());
    EXPECT_TRUE(result.holders.empty());
}
