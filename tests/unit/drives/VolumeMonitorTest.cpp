/*
 * Drives VolumeMonitor through a FakeDiskSession and a hand-stepped executor to pin down when it
 * rereads the volume list. A change event starts one read 400 ms after the first event of a burst,
 * and later events within that wait add no read. refresh reads at once, and observers are told
 * only when the list differs. ManualExecutor keeps posted jobs in a map keyed by due time and
 * posting order and runs them only inside advance, so each test decides exactly how far time
 * moves.
 */
#include "Core/VolumeMonitor.h"

#include "Core/MainExecutor.h"
#include "Platform/FakeDiskSession.h"

#include <gtest/gtest.h>
#include <map>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// A main thread whose clock moves only when the test says so.
class ManualExecutor : public MainExecutor {
public:
    // Zero delay still waits for the next advance; nothing runs inside post.
    void post(std::function<void()> job) override { postAfter(0ms, std::move(job)); }
    void postAfter(std::chrono::milliseconds delay, std::function<void()> job) override {
        // seq_ breaks ties, so jobs due at the same moment run in the order they were posted.
        jobs_.emplace(std::make_pair(now_ + delay, seq_++), std::move(job));
    }
    // Runs every job that falls due within `span`, in time order.
    void advance(std::chrono::milliseconds span) {
        const auto end = now_ + span;
        // The map is checked afresh on each pass, so a job posted by a running job and due within
        // the span also runs in this call.
        while (!jobs_.empty() && jobs_.begin()->first.first <= end) {
            auto node = jobs_.extract(jobs_.begin());
            // The clock jumps to each job's due time before it runs, so any delay that job posts
            // counts from there, not from the start of the span.
            now_ = node.key().first;
            node.mapped()();
        }
        // The clock ends at the span's end even when no job was due.
        now_ = end;
    }
    size_t queued() const { return jobs_.size(); }

private:
    std::chrono::milliseconds now_{0};
    long seq_ = 0;
    std::map<std::pair<std::chrono::milliseconds, long>, std::function<void()>> jobs_;
};

VolumeResources external(std::string name) {
    VolumeResources r;
    r.name = std::move(name);
    r.isLocal = true;
    r.isInternal = false;
    return r;
}

class VolumeMonitorTest : public ::testing::Test {
protected:
    // The session already holds A when the monitor is created, so creation reads one volume;
    // readsAtStart discounts that read, so reads() counts only the reads a test causes.
    void SetUp() override {
        session->addVolume("/media/A", external("A"));
        monitor = VolumeMonitor::create(session, executor);
        // The fixture's observer records only the size of each published list.
        monitor->addObserver(
            [this](const std::vector<Volume>& list) { published.push_back(list.size()); });
        readsAtStart = session->enumerations();
    }
    int reads() const { return session->enumerations() - readsAtStart; }

    std::shared_ptr<FakeDiskSession> session = std::make_shared<FakeDiskSession>();
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::shared_ptr<VolumeMonitor> monitor;
    std::vector<size_t> published;
    int readsAtStart = 0;
};

TEST_F(VolumeMonitorTest, ReadsAtCreation) {
    ASSERT_EQ(monitor->volumes().size(), 1u);
    EXPECT_EQ(monitor->volumes()[0].name, "A");
    EXPECT_FALSE(monitor->isPending());
}

// Events arrive at 0, 100 and 200 ms; nothing is read by 300 ms, the single read at 400 ms finds
// B, and ten more seconds bring no further read.
TEST_F(VolumeMonitorTest, BurstCausesOneReadAfterTheFirstEvent) {
    session->fire();
    executor->advance(100ms);
    session->addVolume("/media/B", external("B"));
    session->fire();
    executor->advance(100ms);
    session->fire();
    executor->advance(100ms);
    EXPECT_TRUE(monitor->isPending());
    EXPECT_EQ(reads(), 0);

    executor->advance(100ms); // 0.4 s after the first event
    EXPECT_EQ(reads(), 1);
    EXPECT_FALSE(monitor->isPending());
    EXPECT_EQ(published, (std::vector<size_t>{2}));
    EXPECT_EQ(monitor->volumes().size(), 2u);
    executor->advance(10s);
    EXPECT_EQ(reads(), 1);
}

// The read at 400 ms finds nothing new; the event at 500 ms starts a fresh 400 ms wait, so the
// read that finds A gone comes at 900 ms, not at 899.
TEST_F(VolumeMonitorTest, EventAfterTheReadSchedulesAnother) {
    session->fire();
    executor->advance(500ms);
    session->removeVolume("/media/A");
    session->fire();
    executor->advance(399ms);
    EXPECT_EQ(reads(), 1);
    executor->advance(1ms);
    EXPECT_EQ(reads(), 2);
    EXPECT_EQ(published, (std::vector<size_t>{0}));
}

// Both the timed read and refresh find the same one-volume list, so no observer is called.
TEST_F(VolumeMonitorTest, UnchangedListNotifiesNobody) {
    session->fire();
    executor->advance(1s);
    monitor->refresh();
    EXPECT_EQ(reads(), 2);
    EXPECT_TRUE(published.empty());
}

// refresh reads and publishes at once but leaves the timed read scheduled, and that read at 400 ms
// picks up C.
TEST_F(VolumeMonitorTest, RefreshWhilePendingReadsNowAndAgainLater) {
    session->fire();
    executor->advance(100ms);
    session->addVolume("/media/B", external("B"));
    monitor->refresh();
    EXPECT_EQ(reads(), 1);
    EXPECT_EQ(published, (std::vector<size_t>{2}));
    EXPECT_TRUE(monitor->isPending());

    session->addVolume("/media/C", external("C"));
    executor->advance(300ms);
    EXPECT_EQ(reads(), 2);
    EXPECT_EQ(published, (std::vector<size_t>{2, 3}));
}

// The removed observer saw only the first change, while the fixture's observer saw both.
TEST_F(VolumeMonitorTest, ObserversCanBeRemoved) {
    int other = 0;
    const int token = monitor->addObserver([&](const std::vector<Volume>&) { ++other; });
    session->addVolume("/media/B", external("B"));
    monitor->refresh();
    monitor->removeObserver(token);
    session->removeVolume("/media/B");
    monitor->refresh();
    EXPECT_EQ(other, 1);
    EXPECT_EQ(published, (std::vector<size_t>{2, 1}));
}

// The timed job queued before the reset still runs and leaves the queue empty, yet no read happens
// once the monitor is gone.
TEST_F(VolumeMonitorTest, JobsOfAGoneMonitorDoNothing) {
    session->fire();
    executor->advance(100ms);
    monitor.reset();
    session->fire(); // the watch went with the monitor
    executor->advance(1s);
    EXPECT_EQ(executor->queued(), 0u);
    EXPECT_EQ(reads(), 0);
}

TEST(VolumeMonitorWithoutSession, ListChangesOnlyThroughRefresh) {
    auto fake = std::make_shared<FakeDiskSession>();
    auto executor = std::make_shared<ManualExecutor>();
    fake->addVolume("/media/A", external("A"));
    // With nullptr as the second argument, events schedule no read and volumes carry no bsdName;
    // the list changes only through refresh.
    auto monitor = VolumeMonitor::create(fake, nullptr, executor);
    EXPECT_EQ(monitor->volumes().size(), 1u);
    EXPECT_FALSE(monitor->volumes()[0].bsdName);

    fake->addVolume("/media/B", external("B"));
    fake->fire();
    executor->advance(1s);
    EXPECT_EQ(monitor->volumes().size(), 1u);
    monitor->refresh();
    EXPECT_EQ(monitor->volumes().size(), 2u);
}

} // namespace
} // namespace quorvel
