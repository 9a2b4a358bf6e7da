#include "Platform/ProcessInspector.h"
#include "Shared/ProcessFacts.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace quorvel {
namespace {

using test::HeldProcess;

uint64_t nowMicros() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 1'000'000 + uint64_t(tv.tv_usec);
}

TEST(ProcessInspectorLive, DetailsAndAncestryOfASpawnedChild) {
    QUORVEL_REQUIRE_ROOT();
    auto child = HeldProcess::holder({"--name", "-qtproc-kid"});
    ASSERT_TRUE(child);
    ProcessInspector inspector;
    auto d = inspector.details(child->pid());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->pid, child->pid());
    EXPECT_EQ(d->name, "qtproc-kid"); // the leading "-" dropped
    EXPECT_EQ(d->path, test::holderProgram());
    EXPECT_EQ(d->ppid, getpid());
    EXPECT_EQ(d->uid, 0u);
    ASSERT_FALSE(d->args.empty());
    EXPECT_EQ(d->args.back(), "-qtproc-kid");
    // Started a moment ago, by the same clock as the wall time (10 ms ticks, whole-second boot).
    EXPECT_LE(d->startTime, nowMicros() + 1'000'000);
    EXPECT_GE(d->startTime + 600'000'000, nowMicros());

    auto ancestry = inspector.ancestry(child->pid());
    EXPECT_TRUE(ancestry.contains(child->pid()));
    EXPECT_TRUE(ancestry.contains(getpid()));
    EXPECT_FALSE(ancestry.contains(1));
    EXPECT_FALSE(ancestry.contains(0));

    auto self = inspector.details(getpid());
    ASSERT_TRUE(self);
    EXPECT_NE(std::find(self->childNames.begin(), self->childNames.end(), "qtproc-kid"),
              self->childNames.end());
}

TEST(ProcessInspectorLive, AnotherUsersProcess) {
    QUORVEL_REQUIRE_ROOT();
    // Also one the kernel keeps to root in most of /proc (not dumpable, as a set-uid program).
    for (const bool undumpable : {false, true}) {
        auto child = HeldProcess::holder(undumpable ? std::vector<std::string>{"--undumpable"}
                                                    : std::vector<std::string>{},
                                         test::otherUid());
        ASSERT_TRUE(child);
        auto d = ProcessInspector().details(child->pid());
        ASSERT_TRUE(d);
        EXPECT_EQ(d->uid, test::otherUid()) << undumpable;
        EXPECT_EQ(ProcessFacts::effectiveUid(child->pid()), test::otherUid()) << undumpable;
    }
}

TEST(ProcessInspectorLive, StartTimeIdentifiesOneRun) {
    QUORVEL_REQUIRE_ROOT();
    auto first = HeldProcess::holder({});
    ASSERT_TRUE(first);
    ProcessInspector inspector;
    const int32_t pid = first->pid();
    const auto a = inspector.details(pid)->startTime;
    // Readings at different moments, by the app's inspector and the helper's reading, agree.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(inspector.details(pid)->startTime, a);
    EXPECT_EQ(ProcessInspector().details(pid)->startTime, a);
    EXPECT_EQ(ProcessFacts::startTime(pid), a);

    // A process started later (the closest we get to a reused pid) has a later start time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto second = HeldProcess::holder({});
    ASSERT_TRUE(second);
    EXPECT_GT(inspector.details(second->pid())->startTime, a);

    first.reset();
    EXPECT_FALSE(inspector.details(pid)); // gone and reaped
}

} // namespace
} // namespace quorvel
