#pragma once

#include "Shared/Worker.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvel {

// Appends log lines on a thread of its own, so the caller never waits for a file: a line is
// queued with the file it goes to and written later, one at a time, in the order queued. What
// writing means (opening, checks, rotation) is the owner's `Append`. The thread starts with the
// first line; while it cannot start, or while `maxQueued` lines are waiting, a line is dropped.
class LogWriter {
public:
    using Append = std::function<void(const std::string& file, std::string_view line)>;

    explicit LogWriter(Append append, size_t maxQueued = 4096);
    // Writes what is queued, then stops the thread.
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Queues the line and returns at once.
    void write(std::string file, std::string line);
    // Waits until every line queued before the call has been written (or dropped).
    void flush();

private:
    struct Job {
        std::string file;
        std::string line;
    };
    void run();

    Append append_;
    size_t maxQueued_;
    std::mutex mutex_;
    std::condition_variable wake_, drained_;
    std::deque<Job> queue_;
    bool busy_ = false, stopping_ = false;
    Worker thread_;
};

} // namespace quorvel
