#include "Shared/Worker.h"

#include "tests/support/TestSupport.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The work is over whenever its owner lets the worker go: when it goes out of scope, when
// another worker is moved over it, and when the owner moves it on and drops that.
TEST(Worker, IsJoinedWhenItsOwnerLetsItGo) {
    enum class Owner { scope, replaced, movedOn };
    for (const Owner owner : {Owner::scope, Owner::replaced, Owner::movedOn}) {
        SCOPED_TRACE(static_cast<int>(owner));
        std::atomic<bool> ended = false;
        const auto slow = [&ended] {
            std::this_thread::sleep_for(100ms);
            ended = true;
        };
        {
            auto started = Worker::start(slow);
            ASSERT_TRUE(started);
            EXPECT_TRUE(started->joinable());
            switch (owner) {
            case Owner::scope:
                break;
            case Owner::replaced:
                *started = Worker();
                EXPECT_TRUE(ended);
                break;
            case Owner::movedOn: {
                const Worker taken = std::move(*started);
                EXPECT_FALSE(started->joinable());
            } break;
            }
        }
        EXPECT_TRUE(ended);
    }
}

TEST(Worker, TellsWhenItsWorkHasReturned) {
    std::promise<void> go;
    auto started = Worker::start([wait = go.get_future().share()] { wait.wait(); });
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->finished());
    go.set_value();
    (*started).join();
    EXPECT_TRUE(started->finished());
    EXPECT_FALSE(started->joinable());
    EXPECT_TRUE(Worker().finished()) << "no work is no work left";
}

// The process-lifetime form is not joined: its work goes on after the starter has returned.
TEST(Worker, ForTheProcessOutlivesItsStarter) {
    auto go = std::make_shared<std::promise<void>>();
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    ASSERT_TRUE(Worker::startForProcess([wait = go->get_future().share(), done] {
        wait.wait();
        done->set_value();
    }));
    go->set_value();
    EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
}

// A machine out of threads: both forms answer the system's error instead of ending the program,
// and a work handed over by name is still there for the caller to run itself.
TEST(Worker, AFailedStartIsAnAnswer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto withoutThreads = [] {
        if (!test::forbidThreads())
            ::_exit(2);
        int runs = 0;
        const auto work = [&runs] { ++runs; };
        const auto owned = Worker::start(work);
        const auto forProcess = Worker::startForProcess(work);
        work();
        const bool sound = !owned &&
                           owned.error().code == std::errc::resource_unavailable_try_again &&
                           !owned.error().message().empty() && !forProcess &&
                           forProcess.error() == owned.error() && runs == 1;
        ::_exit(sound ? 0 : 1);
    };
    EXPECT_EXIT(withoutThreads(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace quorvel
