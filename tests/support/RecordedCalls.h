#pragma once

#include <mutex>
#include <utility>
#include <vector>

namespace quorvel {

// What a fake was asked, in order; recorded from any thread (unit tests).
template <class Call> class RecordedCalls {
public:
    void add(Call call) const {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<Call> all() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<Call> calls_;
};

} // namespace quorvel
