#pragma once

#include <chrono>
#include <functional>

namespace quorvel {

// Runs jobs on the main thread: the app's event loop, or a manual clock in tests.
class MainExecutor {
public:
    virtual ~MainExecutor() = default;
    // Queues `job`; callable from any thread.
    virtual void post(std::function<void()> job) = 0;
    // Queues `job` to run `delay` from now; callable from any thread.
    virtual void postAfter(std::chrono::milliseconds delay, std::function<void()> job) = 0;
};

} // namespace quorvel
