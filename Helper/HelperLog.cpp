#include "Helper/HelperLog.h"

#include "Shared/Text.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quorvel {

HelperLog::HelperLog(std::string path) : path_(std::move(path)) {
    try {
        writer_ = std::thread([this] { writeQueued(); });
    } catch (const std::system_error&) {
        // No writer: lines are dropped, the helper still serves.
    }
}

HelperLog::~HelperLog() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable())
        writer_.join();
}

std::string HelperLog::escaped(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (const char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (byte < 0x20 || byte == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else
            out += c;
    }
    return out;
}

bool HelperLog::appendLine(const std::string& path, std::string_view line) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Look before opening: opening a FIFO or a device node can wait or have effects of its own.
    struct stat before {};
    if (::lstat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode))
        return false;
    const int fd = ::open(
        path.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // What was opened must still be a regular file, and a hard link planted by someone else
    // (a second name for a file elsewhere) is not written through.
    struct stat opened {};
    bool ok = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_nlink == 1;
    if (ok)
        ok = writeAll(fd, line);
    ::close(fd);
    return ok;
}

void HelperLog::write(const std::string& message) {
    std::string line = logLine(std::chrono::system_clock::now(), escaped(message));
    {
        std::lock_guard lock(mutex_);
        if (!writer_.joinable() || queue_.size() >= maxQueuedLines)
            return;
        queue_.push_back(std::move(line));
    }
    wake_.notify_one();
}

void HelperLog::flush() {
    std::unique_lock lock(mutex_);
    if (!writer_.joinable())
        return;
    drained_.wait(lock, [this] { return queue_.empty() && inFlight_ == 0; });
}

void HelperLog::writeQueued() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            if (stopping_)
                return;
            continue;
        }
        std::string line = std::move(queue_.front());
        queue_.pop_front();
        ++inFlight_;
        lock.unlock();
        appendLine(path_, line);
        lock.lock();
        --inFlight_;
        if (queue_.empty())
            drained_.notify_all();
    }
}

} // namespace quorvel
