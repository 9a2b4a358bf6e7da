#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace quorvel {

// The helper's idle clock: it ends once more than `limit` has passed since the last touch, looking
// every `checkEvery`. A connection still being served keeps it alive, so a long request is never
// cut off half-way.
class IdleClock {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr double defaultLimitSeconds = 30.0;
    static constexpr double defaultCheckSeconds = 10.0;

    explicit IdleClock(double limitSeconds = defaultLimitSeconds,
                       double checkSeconds = defaultCheckSeconds);

    void touch();
    // A connection starts or stops being served (each also touches).
    void beginServing();
    void endServing();

    // One check at `now`; the first read starts the clock.
    bool isIdle(Clock::time_point now);
    // How often the helper's main loop checks.
    Clock::duration checkEvery() const { return checkEvery_; }

private:
    Clock::time_point lastLocked(Clock::time_point now);

    Clock::duration limit_, checkEvery_;
    std::mutex mutex_;
    std::optional<Clock::time_point> last_;
    int serving_ = 0;
};

} // namespace quorvel
