/*
 * Move assignment joins its own thread before taking another's; finished reads the flag the work
 * sets on return, true without one.
 */
#include "Shared/Worker.h"

namespace quorvel {

Worker& Worker::operator=(Worker&& other) noexcept {
    if (this != &other) {
        join();
        thread_ = std::move(other.thread_);
        done_ = std::move(other.done_);
    }
    return *this;
}

bool Worker::finished() const noexcept {
    return !done_ || done_->load(std::memory_order_acquire);
}

void Worker::join() {
    if (thread_.joinable())
        thread_.join();
}

} // namespace quorvel
