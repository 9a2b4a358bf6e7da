#include "Core/ActionLog.h"

#include "Shared/Text.h"

#include <unistd.h>

namespace quorvel {

namespace fs = std::filesystem;

ActionLog::ActionLog() = default;

ActionLog::ActionLog(fs::path file) : file_(std::move(file)) {}

ActionLog::~ActionLog() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable())
        writer_.join();
}

ActionLog& ActionLog::shared() {
    // Never destroyed: lines may be written from threads that outlive static destruction.
    // Callers that exit right after logging call flush().
    static ActionLog* log = new ActionLog();
    return *log;
}

fs::path ActionLog::defaultPath() {
    return xdgFolder("XDG_STATE_HOME", ".local/state") / "quorvel" / "actions.log";
}

fs::path ActionLog::path() const {
    return file_ ? *file_ : defaultPath();
}

void ActionLog::write(const std::string& text) {
    Job job{logLine(std::chrono::system_clock::now(), text), path()};
    std::lock_guard lock(mutex_);
    if (stopping_)
        return;
    queue_.push_back(std::move(job));
    if (!writer_.joinable())
        writer_ = std::thread([this] { writerLoop(); });
    wake_.notify_one();
}

void ActionLog::flush() {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void ActionLog::writerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) // stopping, nothing left
            return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        append(job);
        lock.lock();
        busy_ = false;
        if (queue_.empty())
            drained_.notify_all();
    }
}

void ActionLog::append(const Job& job) {
    appendToFile(job.file, job.line);
}

} // namespace quorvel
