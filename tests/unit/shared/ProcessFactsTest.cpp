/*
 * Tests how process facts are read from /proc text. It covers parsing a stat line and converting
 * clock ticks since boot into microseconds since the epoch. It also reads name, effective uid,
 * parent and start time for a pid from a tree that ProcFixture writes under its root.
 */
#include "Shared/ProcessFacts.h"

#include "tests/support/ProcFixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace quorvel {
namespace {

using test::ProcFixture;

// comm runs from the first '(' to the last ')', so the parentheses and spaces inside it are kept.
// State, ppid and start ticks are fields 3, 4 and 22.
TEST(ProcessFacts, StatParsing) {
    auto stat = ProcessFacts::parseStat(
        "1234 (we(ird) )name) R 99 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 987654 1 2\n");
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->comm, "we(ird) )name");
    EXPECT_EQ(stat->state, 'R');
    EXPECT_EQ(stat->ppid, 99);
    EXPECT_EQ(stat->startTicks, 987654u);
    // The bad lines fail on missing parentheses, too few fields, and a non-numeric ppid.
    for (const char* bad : {"", "1234 name R 1", "1 (x) R 1 1 1",
                            "1 (x) R a 1 1 0 -1 4 1 0 0 0 "
                            "0 0 0 0 20 0 1 0 5 1"})
        EXPECT_FALSE(ProcessFacts::parseStat(bad)) << bad;
}

// The result is boot × 1,000,000 + ticks × 1,000,000 / hz. For example, 12,345 ticks at 100 Hz is
// 123.45 s, or 123,450,000 µs, and 3 ticks at 300 Hz is 10,000 µs.
TEST(ProcessFacts, StartTimeFromTicks) {
    struct Case {
        uint64_t boot, ticks;
        long hz;
        uint64_t expected;
    } cases[] = {
        {1'700'000'000, 0, 100, 1'700'000'000'000'000},
        {1'700'000'000, 12'345, 100, 1'700'000'123'450'000},
        {1'700'000'000, 1, 250, 1'700'000'000'004'000},
        {1'700'000'000, 3, 300, 1'700'000'000'010'000},
        // ticks near the top of their range do not overflow the product
        {0, 100'000'000'000'000, 100, 1'000'000'000'000'000'000},
    };
    // 10^14 ticks × 10^6 would be 10^20, past the 2^64 limit, yet the expected 10^18 must come
    // out.
    for (const auto& c : cases)
        EXPECT_EQ(ProcessFacts::startTimeFromTicks(c.boot, c.ticks, c.hz), c.expected) << c.ticks;
}

TEST(ProcessFacts, HelperReadsTheNameAsItStands) {
    ProcFixture proc;
    proc.add({.pid = 5, .comm = "-sh", .ppid = 3, .uid = 7, .startTicks = 100});
    // The leading dash of "-sh" is kept as it stands.
    EXPECT_EQ(ProcessFacts::name(5, proc.root()), "-sh");
    EXPECT_EQ(ProcessFacts::effectiveUid(5, proc.root()), 7u);
    EXPECT_EQ(ProcessFacts::parentPid(5, proc.root()), 3);
    // The expected start time uses the real clock tick rate, as startTime does.
    const auto hz = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    EXPECT_EQ(ProcessFacts::startTime(5, proc.root()),
              ProcFixture::bootSeconds * 1'000'000 + 100ull * 1'000'000 / hz);
    // Pid 6 has no entry, so name and startTime both give nullopt.
    EXPECT_FALSE(ProcessFacts::name(6, proc.root()));
    EXPECT_FALSE(ProcessFacts::startTime(6, proc.root()));
}

} // namespace
} // namespace quorvel
