/*
 * Checks two things about QtMainExecutor. Jobs posted from a worker thread, with or without a
 * delay, all run on the thread that built the executor: the immediate ones in posting order, and
 * the delayed one after them and no sooner than its delay. Jobs still pending when the executor is
 * released never run.
 */
#include "App/Model/QtMainExecutor.h"

#include "tests/support/ModelFakes.h"

#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>
#include <thread>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(QtMainExecutor, JobsFromAnyThreadRunOnTheCreatingThreadInOrderAndAfterTheirDelay) {
    test::app();
    auto executor = std::make_shared<QtMainExecutor>();
    QThread* const main = QThread::currentThread();
    std::vector<std::string> ran;
    bool allOnMain = true;
    QElapsedTimer clock;
    clock.start();
    qint64 delayedAt = -1;
    std::thread worker([&] {
        // This job is posted before the two immediate jobs but is expected last, so the 60 ms
        // delay, not the posting order, decides when it runs.
        executor->postAfter(60ms, [&] {
            allOnMain = allOnMain && QThread::currentThread() == main;
            delayedAt = clock.elapsed();
            ran.push_back("late");
        });
        for (const char* name : {"one", "two"})
            executor->post([&, name] {
                allOnMain = allOnMain && QThread::currentThread() == main;
                ran.push_back(name);
            });
    });
    worker.join();
    ASSERT_TRUE(test::spinUntil(5, [&] { return ran.size() == 3; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"one", "two", "late"}));
    EXPECT_TRUE(allOnMain);
    EXPECT_GE(delayedAt, 60);
}

TEST(QtMainExecutor, PendingJobsDieWithTheExecutor) {
    test::app();
    bool ran = false;
    {
        auto executor = std::make_shared<QtMainExecutor>();
        executor->post([&] { ran = true; });
        // Both jobs are posted, and the only owner goes at the closing brace, with no event
        // processing in between.
        executor->postAfter(10ms, [&] { ran = true; });
    }
    // Later than both: once it fires, they would have run.
    ASSERT_TRUE(test::spinPast(20ms));
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace quorvel
