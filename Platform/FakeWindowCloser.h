#pragma once

#include "Platform/WindowClosing.h"

#include <mutex>
#include <vector>

namespace quorvel {

// Records the pids asked about and answers a fixed value (unit tests).
class FakeWindowCloser final : public WindowClosing {
public:
    explicit FakeWindowCloser(bool answer = true) : answer_(answer) {}

    bool closeWindowsOf(int32_t pid) const override {
        std::lock_guard lock(mutex_);
        asked_.push_back(pid);
        return answer_;
    }
    std::vector<int32_t> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    bool answer_;
    mutable std::mutex mutex_;
    mutable std::vector<int32_t> asked_;
};

} // namespace quorvel
