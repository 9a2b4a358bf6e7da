#pragma once

#include "Platform/WindowClosing.h"
#include "tests/support/RecordedCalls.h"

#include <vector>

namespace quorvel {

// Records the pids asked about and answers a fixed value (unit tests).
class FakeWindowCloser final : public WindowClosing {
public:
    explicit FakeWindowCloser(bool answer = true) : answer_(answer) {}

    bool closeWindowsOf(int32_t pid) const override {
        asked_.add(pid);
        return answer_;
    }
    std::vector<int32_t> asked() const { return asked_.all(); }

private:
    bool answer_;
    RecordedCalls<int32_t> asked_;
};

} // namespace quorvel
