/*
 * Tests VolumeMonitor's re-reading of the mounted volume list over a fake disk session, with a
 * hand-driven executor standing in for the main thread. The fake fires change events and the test
 * moves the executor's clock, counting enumerations and published list sizes between steps. The
 * cases show that a burst of events gives one read 400 ms after its first event, that refresh
 * reads at once, that an unchanged list publishes nothing, and that jobs outliving their monitor
 * do nothing. A second fixture runs reads on spawned threads over an enumerator that blocks until
 * opened, so the main thread never waits on a mount.
 */
#include "Core/VolumeMonitor.h"

#include "Core/MainExecutor.h"
#include "tests/support/FakeDiskSession.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// A main thread whose clock moves only when the test says so. Workers may post to it.
class ManualExecutor : public MainExecutor {
public:
    // Immediate jobs go through the same ordered queue, so they run at the next advance, even
    // advance(0ms).
    void post(std::function<void()> job) override { postAfter(0ms, std::move(job)); }
    void postAfter(std::chrono::milliseconds delay, std::function<void()> job) override {
        std::lock_guard lock(mutex_);
        // The sequence number breaks ties, so jobs due at the same moment run in posting order and
        // never share a key; two posts at 100 ms get (100,0) and (100,1).
        jobs_.emplace(std::make_pair(now_ + delay, seq_++), std::move(job));
    }
    // Runs every job that falls due within `span`, in time order.
    void advance(std::chrono::milliseconds span) {
        // A unique_lock, because the lock is dropped around each job.
        std::unique_lock lock(mutex_);
        const auto end = now_ + span;
        while (!jobs_.empty() && jobs_.begin()->first.first <= end) {
            // The node is taken out before running, so a job that posts, or a worker posting
            // meanwhile, only touches the map under the lock.
            auto node = jobs_.extract(jobs_.begin());
            // The clock moves to the job's due time, so postAfter called from inside the job
            // counts from that moment; jobs it posts that fall due before `end` still run in this
            // loop.
            now_ = node.key().first;
            // Unlocked while the job runs: the mutex is not recursive, so a job that posts would
            // otherwise deadlock.
            lock.unlock();
            node.mapped()();
            lock.lock();
        }
        // The clock lands on `end` even when no job was due then, so four advance(100ms) calls
        // equal 400 ms.
        now_ = end;
    }
    size_t queued() const {
        std::lock_guard lock(mutex_);
        return jobs_.size();
    }

private:
    // Mutable so that the const queued() can lock it.
    mutable std::mutex mutex_;
    std::chrono::milliseconds now_{0};
    long seq_ = 0;
    std::map<std::pair<std::chrono::milliseconds, long>, std::function<void()>> jobs_;
};

// Resources of a local, non-internal volume; ReadsAtCreation shows such a volume under /media
// being listed.
VolumeResources external(std::string name) {
    VolumeResources r;
    r.name = std::move(name);
    r.isLocal = true;
    r.isInternal = false;
    return r;
}

class VolumeMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        session->addVolume("/media/A", external("A"));
        // Creation reads once synchronously, and readsAtStart is taken after it, so reads() counts
        // only later enumerations.
        monitor = VolumeMonitor::create(session, executor);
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

    // The debounce counts from the first event at 0 ms, not from the last at 200 ms, so the read
    // lands here.
    executor->advance(100ms); // 0.4 s after the first event
    EXPECT_EQ(reads(), 1);
    EXPECT_FALSE(monitor->isPending());
    EXPECT_EQ(published, (std::vector<size_t>{2}));
    EXPECT_EQ(monitor->volumes().size(), 2u);
    // No trailing read follows the burst, however long the clock runs.
    executor->advance(10s);
    EXPECT_EQ(reads(), 1);
}

TEST_F(VolumeMonitorTest, EventAfterTheReadSchedulesAnother) {
    session->fire();
    executor->advance(500ms);
    session->removeVolume("/media/A");
    session->fire();
    // The second event at 500 ms is due at 900 ms: 899 ms gives no read, 900 ms gives one, and A's
    // removal publishes an empty list.
    executor->advance(399ms);
    EXPECT_EQ(reads(), 1);
    executor->advance(1ms);
    EXPECT_EQ(reads(), 2);
    EXPECT_EQ(published, (std::vector<size_t>{0}));
}

TEST_F(VolumeMonitorTest, UnchangedListNotifiesNobody) {
    session->fire();
    executor->advance(1s);
    // The list is read twice and is the same both times, so no observer is called.
    monitor->refresh();
    EXPECT_EQ(reads(), 2);
    EXPECT_TRUE(published.empty());
}

TEST_F(VolumeMonitorTest, RefreshWhilePendingReadsNowAndAgainLater) {
    session->fire();
    executor->advance(100ms);
    session->addVolume("/media/B", external("B"));
    // refresh reads at once and publishes, but the timer from the event stays pending.
    monitor->refresh();
    EXPECT_EQ(reads(), 1);
    EXPECT_EQ(published, (std::vector<size_t>{2}));
    EXPECT_TRUE(monitor->isPending());

    session->addVolume("/media/C", external("C"));
    // The pending timer still fires at 400 ms and picks up C.
    executor->advance(300ms);
    EXPECT_EQ(reads(), 2);
    EXPECT_EQ(published, (std::vector<size_t>{2, 3}));
}

TEST_F(VolumeMonitorTest, ObserversCanBeRemoved) {
    int other = 0;
    // The token returned by addObserver is what removeObserver takes.
    const int token = monitor->addObserver([&](const std::vector<Volume>&) { ++other; });
    session->addVolume("/media/B", external("B"));
    monitor->refresh();
    monitor->removeObserver(token);
    session->removeVolume("/media/B");
    monitor->refresh();
    EXPECT_EQ(other, 1);
    EXPECT_EQ(published, (std::vector<size_t>{2, 1}));
}

TEST_F(VolumeMonitorTest, JobsOfAGoneMonitorDoNothing) {
    session->fire();
    executor->advance(100ms);
    monitor.reset();
    session->fire(); // the watch went with the monitor
    executor->advance(1s);
    // The job queued by the first event ran at 400 ms without reading or posting again.
    EXPECT_EQ(executor->queued(), 0u);
    EXPECT_EQ(reads(), 0);
}

TEST(VolumeMonitorWithoutSession, ListChangesOnlyThroughRefresh) {
    auto fake = std::make_shared<FakeDiskSession>();
    auto executor = std::make_shared<ManualExecutor>();
    fake->addVolume("/media/A", external("A"));
    // The fake is passed only as the enumerator and nullptr as the session, so events are never
    // heard.
    auto monitor = VolumeMonitor::create(fake, nullptr, executor);
    EXPECT_EQ(monitor->volumes().size(), 1u);
    // Without a session no BSD name is filled in.
    EXPECT_FALSE(monitor->volumes()[0].bsdName);

    fake->addVolume("/media/B", external("B"));
    fake->fire();
    executor->advance(1s);
    EXPECT_EQ(monitor->volumes().size(), 1u);
    monitor->refresh();
    EXPECT_EQ(monitor->volumes().size(), 2u);
}

// Mounts whose sizes take as long as the test wants, as statvfs of a FUSE volume whose daemon
// hangs or of a dying disk does.
class StuckEnumerator : public VolumeEnumerator {
public:
    explicit StuckEnumerator(std::shared_ptr<FakeDiskSession> fake) : fake_(std::move(fake)) {}
    std::vector<std::string> mountedVolumePaths() const override {
        return fake_->mountedVolumePaths();
    }
    std::optional<VolumeResources> resources(const std::string& mountPath) const override {
        // Each caller counts itself as waiting and wakes someoneWaits before blocking until open()
        // is called.
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --waiting_;
        return fake_->resources(mountPath);
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool someoneWaits() const {
        std::unique_lock lock(mutex_);
        // Waits up to 10 s for a reader to block, so the test knows a worker is stuck before
        // checking state.
        return changed_.wait_for(lock, 10s, [&] { return waiting_ > 0; });
    }

private:
    std::shared_ptr<FakeDiskSession> fake_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    // Mutable because the const resources() changes it.
    mutable int waiting_ = 0;
    bool open_ = false;
};

class VolumeMonitorOnAWorker : public ::testing::Test {
protected:
    void TearDown() override {
        // Opening first releases every blocked worker; joining a thread still stuck in resources()
        // would hang.
        enumerator->open();
        for (auto& thread : threads)
            thread.join();
    }
    std::shared_ptr<VolumeMonitor> make() {
        // The fourth argument runs each read: it is counted and started on a new thread kept for
        // joining in TearDown.
        return VolumeMonitor::create(enumerator, nullptr, executor,
                                     [this](std::function<void()> job) {
                                         ++reads;
                                         threads.emplace_back(std::move(job));
                                     });
    }
    // Runs what the workers posted until `done` holds.
    bool spinUntil(const std::function<bool()>& done) {
        // At most 10000 rounds of about 1 ms, roughly 10 s; advance(0ms) delivers what workers
        // posted on the test thread.
        for (int i = 0; i < 10000 && !done(); ++i) {
            executor->advance(0ms);
            std::this_thread::sleep_for(1ms);
        }
        return done();
    }

    std::shared_ptr<FakeDiskSession> fake = std::make_shared<FakeDiskSession>();
    std::shared_ptr<StuckEnumerator> enumerator = std::make_shared<StuckEnumerator>(fake);
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::vector<std::thread> threads;
    int reads = 0;
};

// While a mount does not answer, the main thread goes on: creation and refresh return at once,
// the list is the last one known, and the answer fills it in when it comes.
TEST_F(VolumeMonitorOnAWorker, AMountThatDoesNotAnswerNeverHoldsTheMainThread) {
    fake->addVolume("/media/A", external("A"));
    auto monitor = make(); // returns although the first read is stuck
    ASSERT_TRUE(enumerator->someoneWaits());
    EXPECT_TRUE(monitor->volumes().empty());
    EXPECT_TRUE(monitor->isReading());
    std::vector<size_t> published;
    monitor->addObserver(
        [&](const std::vector<Volume>& list) { published.push_back(list.size()); });

    fake->addVolume("/media/B", external("B"));
    monitor->refresh(); // returns at once; one more read follows the stuck one
    monitor->refresh();
    executor->advance(1s);
    // Both refreshes and the second of time started no read while the first is stuck.
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(published.empty());

    enumerator->open();
    ASSERT_TRUE(spinUntil([&] { return !monitor->isReading(); }));
    // The two refreshes made up a single further read.
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(monitor->volumes().size(), 2u);
    EXPECT_EQ(published.back(), 2u);
}

TEST_F(VolumeMonitorOnAWorker, AReadEndingAfterItsMonitorIsDropped) {
    fake->addVolume("/media/A", external("A"));
    auto monitor = make();
    ASSERT_TRUE(enumerator->someoneWaits());
    std::weak_ptr<VolumeMonitor> weak = monitor;
    monitor.reset();
    // The worker does not keep the monitor alive while it is blocked.
    EXPECT_TRUE(weak.expired());
    enumerator->open();
    // Joining first makes sure the worker's post is queued before the clock moves.
    threads.front().join();
    threads.clear();
    executor->advance(1s); // the posted list finds nobody
    EXPECT_EQ(executor->queued(), 0u);
}

} // namespace
} // namespace quorvel
