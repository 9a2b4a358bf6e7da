#include "Helper/HelperLog.h"

#include "Shared/Text.h"
#include "Shared/UniqueFd.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quorvel {

HelperLog::HelperLog(std::string path)
    : path_(std::move(path)),
      writer_([](const std::string& file, std::string_view line) { appendLine(file, line); },
              maxQueuedLines) {}

std::string HelperLog::field(std::string_view value) {
    const size_t fits = visiblePrefix(value, maxFieldBytes);
    if (fits == value.size())
        return std::string(value);
    // Room for the mark, so that the cut value with it still takes at most maxFieldBytes.
    const std::string mark = "\u2026 (" + std::to_string(value.size()) + " bytes)";
    return std::string(value.substr(0, visiblePrefix(value, maxFieldBytes - mark.size()))) + mark;
}

std::string HelperLog::escaped(std::string_view message) {
    return visibleText(message);
}

bool HelperLog::appendLine(const std::string& path, std::string_view line) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Look before opening: opening a FIFO or a device node can wait or have effects of its own.
    struct stat before {};
    if (::lstat(path.c_str(), &before) == 0) {
        if (!S_ISREG(before.st_mode))
            return false;
    }
    const UniqueFd fd(::open(
        path.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
    if (!fd)
        return false;
    // What was opened must still be a regular file, and a hard link planted by someone else
    // (a second name for a file elsewhere) is not written through.
    struct stat opened {};
    return ::fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_nlink == 1 &&
           writeAll(fd.get(), line);
}

std::string HelperLog::stamped(std::string_view message) const {
    return logLine(std::chrono::system_clock::now(), escaped(message));
}

std::string HelperLog::countLine(uint32_t uid, uint64_t count) {
    return std::to_string(count) + (count == 1 ? " more line" : " more lines") + " from uid " +
           std::to_string(uid) + " in the last minute";
}

void HelperLog::write(const std::string& message) {
    writer_.write(path_, stamped(message));
}

void HelperLog::writeFor(uint32_t uid, const std::string& message, Clock::time_point now) {
    add(uid, message, false, now);
}

void HelperLog::signalFor(uint32_t uid, const std::string& message, Clock::time_point now) {
    add(uid, message, true, now);
}

void HelperLog::add(uint32_t uid, const std::string& message, bool always, Clock::time_point now) {
    std::string line = stamped(message);
    std::lock_guard lock(mutex_);
    tickLocked(now);
    auto [it, opened] = minutes_.try_emplace(uid);
    Minute& m = it->second;
    if (opened)
        m.end = now + minute;
    if (!always && (m.lines >= linesPerMinute || m.bytes + line.size() > bytesPerMinute)) {
        ++m.counted;
        return;
    }
    ++m.lines;
    m.bytes += line.size();
    // Queued under the lock, so the file keeps the order in which lines and counts were made.
    writer_.write(path_, std::move(line));
}

void HelperLog::tick(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    tickLocked(now);
}

void HelperLog::tickLocked(Clock::time_point now) {
    for (auto it = minutes_.begin(); it != minutes_.end();) {
        if (it->second.end > now) {
            ++it;
            continue;
        }
        if (it->second.counted > 0)
            writer_.write(path_, stamped(countLine(it->first, it->second.counted)));
        it = minutes_.erase(it);
    }
}

std::optional<HelperLog::Clock::time_point> HelperLog::nextMinuteEnd() {
    std::lock_guard lock(mutex_);
    std::optional<Clock::time_point> first;
    for (const auto& [uid, m] : minutes_)
        if (!first || m.end < *first)
            first = m.end;
    return first;
}

void HelperLog::finish() {
    {
        std::lock_guard lock(mutex_);
        for (const auto& [uid, m] : minutes_)
            if (m.counted > 0)
                writer_.write(path_, stamped(countLine(uid, m.counted)));
        minutes_.clear();
    }
    flush();
}

void HelperLog::flush() {
    writer_.flush();
}

} // namespace quorvel
