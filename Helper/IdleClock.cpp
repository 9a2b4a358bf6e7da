/*
 * Keeps the time of the last activity and the count of connections being served under one mutex,
 * and answers whether the helper has been idle past its limit.
 */
#include "Helper/IdleClock.h"

namespace quorvel {

namespace {

// Negative seconds clamp to zero before the cast to the clock's tick.
IdleClock::Clock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<IdleClock::Clock::duration>(
        std::chrono::duration<double>(seconds > 0 ? seconds : 0));
}

} // namespace

IdleClock::IdleClock(double limitSeconds, double checkSeconds)
    : limit_(toDuration(limitSeconds)), checkEvery_(toDuration(checkSeconds)) {}

// The caller holds mutex_; with no touch yet, the first check's time becomes the start.
IdleClock::Clock::time_point IdleClock::lastLocked(Clock::time_point now) {
    if (!last_)
        last_ = now;
    return *last_;
}

void IdleClock::touch() {
    std::lock_guard lock(mutex_);
    last_ = Clock::now();
}

void IdleClock::beginServing() {
    std::lock_guard lock(mutex_);
    ++serving_;
    last_ = Clock::now();
}

void IdleClock::endServing() {
    std::lock_guard lock(mutex_);
    if (serving_ > 0)
        --serving_;
    last_ = Clock::now();
}

bool IdleClock::isIdle(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto last = lastLocked(now);
    return serving_ == 0 && now - last > limit_;
}

} // namespace quorvel
