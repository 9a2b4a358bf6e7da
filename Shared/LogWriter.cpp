/*
 * Drives LogWriter's queue: write pushes a job under the mutex and wakes the worker, run takes
 * jobs one at a time and calls append_ with the lock released, and flush waits on drained_ until
 * the queue is empty and no job is in hand.
 */
#include "Shared/LogWriter.h"

namespace quorvel {

LogWriter::LogWriter(Append append, size_t maxQueued)
    : append_(std::move(append)), maxQueued_(maxQueued) {}

LogWriter::~LogWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void LogWriter::write(std::string file, std::string line) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || queue_.size() >= maxQueued_)
            return;
        // Started under the lock, so two writers cannot both start it.
        if (!thread_.joinable()) {
            auto started = Worker::start([this] { run(); });
            if (!started) // no thread for now: this line is dropped, the caller carries on
                return;
            thread_ = std::move(*started);
        }
        queue_.push_back(Job{std::move(file), std::move(line)});
    }
    wake_.notify_one();
}

void LogWriter::flush() {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void LogWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) // stopping, nothing left
            return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        // Keeps flush waiting while this job is written, though the queue may already be empty.
        busy_ = true;
        lock.unlock();
        append_(job.file, job.line);
        lock.lock();
        busy_ = false;
        if (queue_.empty())
            drained_.notify_all();
    }
}

} // namespace quorvel
