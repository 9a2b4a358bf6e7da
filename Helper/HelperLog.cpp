#include "Helper/HelperLog.h"

#include "Shared/Text.h"
#include "Shared/Utf8.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quorvel {

HelperLog::HelperLog(std::string path, uint64_t maxBytes)
    : path_(std::move(path)),
      writer_([maxBytes](const std::string& file,
                         std::string_view line) { appendLine(file, line, maxBytes); },
              maxQueuedLines) {}

std::string HelperLog::mergedCount(Kind kind, uint32_t uid, uint64_t count) {
    const char* what = kind == Kind::refused ? " more refused request" : " more served request";
    return std::to_string(count) + what + (count == 1 ? "" : "s") + " from uid " +
           std::to_string(uid) + " in the last minute";
}

std::string HelperLog::signalsPath(const std::string& path) {
    if (path.ends_with(".log"))
        return path.substr(0, path.size() - 4) + "-signals.log";
    return path + "-signals";
}

std::string HelperLog::escaped(std::string_view message) {
    return visibleText(message);
}

bool HelperLog::appendLine(const std::string& path, std::string_view line, uint64_t maxBytes) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Look before opening: opening a FIFO or a device node can wait or have effects of its own.
    struct stat before {};
    if (::lstat(path.c_str(), &before) == 0) {
        if (!S_ISREG(before.st_mode))
            return false;
        // One older file is kept; a rename moves a name, whatever the names point at.
        if (before.st_size > 0 && static_cast<uint64_t>(before.st_size) + line.size() > maxBytes &&
            ::rename(path.c_str(), (path + ".1").c_str()) != 0)
            return false;
    }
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
    writer_.write(path_, logLine(std::chrono::system_clock::now(), escaped(message)));
}

void HelperLog::refused(uint32_t uid, const std::string& message, Clock::time_point now) {
    merge(Kind::refused, uid, message, now);
}

void HelperLog::served(uint32_t uid, const std::string& message, Clock::time_point now) {
    merge(Kind::served, uid, message, now);
}

void HelperLog::merge(Kind kind, uint32_t uid, const std::string& message, Clock::time_point now) {
    {
        std::lock_guard lock(mutex_);
        tickLocked(now);
        if (auto it = merged_.find({kind, uid}); it != merged_.end()) {
            ++it->second.count;
            return;
        }
        merged_[{kind, uid}] = Merged{now + mergeWindow, 0};
    }
    write(message);
}

void HelperLog::signalSent(const std::string& message) {
    const std::string line = logLine(std::chrono::system_clock::now(), escaped(message));
    writer_.write(path_, line);
    writer_.write(signalsPath(path_), line);
}

void HelperLog::tick(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    tickLocked(now);
}

void HelperLog::tickLocked(Clock::time_point now) {
    for (auto it = merged_.begin(); it != merged_.end();) {
        Merged& m = it->second;
        if (m.windowEnd > now) {
            ++it;
            continue;
        }
        if (m.count == 0) {
            // A quiet minute: the next refusal of this user is written in full again.
            it = merged_.erase(it);
            continue;
        }
        write(mergedCount(it->first.first, it->first.second, m.count));
        m.count = 0;
        m.windowEnd = now + mergeWindow;
        ++it;
    }
}

void HelperLog::finish() {
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, m] : merged_)
            if (m.count > 0)
                write(mergedCount(key.first, key.second, m.count));
        merged_.clear();
    }
    flush();
}

void HelperLog::flush() {
    writer_.flush();
}

} // namespace quorvel
