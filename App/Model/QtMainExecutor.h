#pragma once

#include "Core/MainExecutor.h"

#include <memory>

namespace quorvel {

// Runs jobs on the thread that created the executor, through that thread's Qt event loop. Keep
// it in a std::shared_ptr: it stays valid for every holder that may still post. Jobs still
// pending when it is destroyed never run.
class QtMainExecutor final : public MainExecutor {
public:
    QtMainExecutor();
    ~QtMainExecutor() override;
    QtMainExecutor(const QtMainExecutor&) = delete;
    QtMainExecutor& operator=(const QtMainExecutor&) = delete;

    void post(std::function<void()> job) override;
    void postAfter(std::chrono::milliseconds delay, std::function<void()> job) override;

    struct Jobs;
    class Receiver;

private:
    std::shared_ptr<Jobs> jobs_;
    Receiver* receiver_; // lives on the creating thread
};

} // namespace quorvel
