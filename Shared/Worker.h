#pragma once

#include "Shared/Result.h"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace quorvel {

// The one way this code starts a thread. A Worker runs one piece of work and is joined when its
// owner lets it go, as std::jthread is, so the work cannot outlive what it belongs to. Starting
// never throws: a system out of threads is an answer the caller handles (each has its own way to
// do without), never std::terminate.
class Worker {
public:
    // Runs `work` on a thread of its own: the worker, or the system's reason why no thread could
    // be started. An lvalue `work` is copied, so the caller still has it to run itself.
    template <class Work> static Result<Worker> start(Work&& work);

    // The one form that nobody joins, for work that must be able to outlive whoever starts it: a
    // wait on something that may be stuck in the kernel, or a loop that serves until the process
    // ends. What the work uses it owns, or lives as long as the process.
    template <class Work> static Result<> startForProcess(Work&& work);

    Worker() = default;
    Worker(Worker&&) noexcept = default;
    // Joins what it held before it takes the other's.
    Worker& operator=(Worker&& other) noexcept;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() { join(); }

    // A thread is held and not yet joined.
    bool joinable() const noexcept { return thread_.joinable(); }
    // The work has returned (or there is none), so a join waits only for the thread's own end.
    bool finished() const noexcept;
    // Waits for the work to end; nothing when no thread is held.
    void join();

private:
    template <class Work> static Result<std::thread> launch(Work&& work) {
        try {
            return std::thread(std::forward<Work>(work));
        } catch (const std::system_error& error) {
            return Failure(error.code(), error.what());
        }
    }

    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> done_;
};

template <class Work> Result<Worker> Worker::start(Work&& work) {
    Worker worker;
    worker.done_ = std::make_shared<std::atomic<bool>>(false);
    auto thread = launch([done = worker.done_, work = std::forward<Work>(work)]() mutable {
        work();
        done->store(true, std::memory_order_release);
    });
    if (!thread)
        return thread.error();
    worker.thread_ = std::move(*thread);
    return Result<Worker>(std::move(worker));
}

template <class Work> Result<> Worker::startForProcess(Work&& work) {
    auto thread = launch(std::forward<Work>(work));
    if (!thread)
        return thread.error();
    (*thread).detach();
    return {};
}

} // namespace quorvel
