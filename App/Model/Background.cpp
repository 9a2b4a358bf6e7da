#include "App/Model/Background.h"

#include "Shared/Worker.h"

#include <condition_variable>
#include <mutex>

namespace quorvel {

namespace {

// Threads for blocking work, one per job, that can be waited for within a limit. Nobody joins
// them: a job stuck in the system (a read from a dying disk) must not hold up the quit, and ends
// on its own or with the program.
class Workers {
public:
    void start(std::function<void()> job) {
        {
            std::lock_guard lock(state_->mutex);
            ++state_->active;
        }
        auto run = [state = state_](std::function<void()>& job) {
            job();
            job = nullptr; // what it holds goes before the pool hears it ended
            std::lock_guard lock(state->mutex);
            if (--state->active == 0)
                state->idle.notify_all();
        };
        if (!Worker::startForProcess([run, job]() mutable { run(job); }))
            run(job); // no thread to be had: late beats never
    }
    bool waitForDone(std::chrono::milliseconds limit) {
        std::unique_lock lock(state_->mutex);
        return state_->idle.wait_for(lock, limit, [&] { return state_->active == 0; });
    }
    bool busy() {
        std::lock_guard lock(state_->mutex);
        return state_->active > 0;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable idle;
        int active = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Never destroyed: work abandoned at quit may still end after main.
Workers& workers() {
    static auto* pool = new Workers;
    return *pool;
}

Workers& readers() {
    static auto* pool = new Workers;
    return *pool;
}

} // namespace

void Background::start(std::function<void()> job) {
    workers().start(std::move(job));
}

void Background::startRead(std::function<void()> job) {
    readers().start(std::move(job));
}

bool Background::settle(std::chrono::milliseconds limit) {
    return workers().waitForDone(limit) && !readers().busy();
}

} // namespace quorvel
