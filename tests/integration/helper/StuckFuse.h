#pragma once

// A FUSE file system served by a thread of the test that answers every request but one: the look
// up of the file "stuck" is taken and never answered. A process that opens that file waits in the
// kernel, uninterruptibly, as one reading from a disk that died: SIGKILL does not end it. The
// destructor stops serving, which ends the connection and so the wait, then unmounts the folder
// and removes it.

#include "Shared/UniqueFd.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace quorvel::test {

class StuckFuse {
public:
    // nullptr (and the reason in *why) when the mount cannot be made.
    static std::unique_ptr<StuckFuse> mount(const std::string& mountPoint,
                                            std::string* why = nullptr);
    ~StuckFuse();
    StuckFuse(const StuckFuse&) = delete;
    StuckFuse& operator=(const StuckFuse&) = delete;

    // Opening this file never returns while the file system is served.
    std::string stuckFile() const { return mountPoint_ + "/stuck"; }
    // Look-ups of that file taken and left unanswered so far.
    int unanswered() const { return unanswered_; }

private:
    StuckFuse() = default;
    void serve();

    std::string mountPoint_;
    UniqueFd fd_;
    bool mounted_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> unanswered_{0};
    std::thread server_;
};

} // namespace quorvel::test
