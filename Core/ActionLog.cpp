#include "Core/ActionLog.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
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
    fs::path base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
        base = state;
    } else {
        std::string home;
        if (const char* h = std::getenv("HOME"); h && *h)
            home = h;
        else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
            home = pw->pw_dir;
        else
            home = "/";
        base = fs::path(home) / ".local" / "state";
    }
    return base / "quorvel" / "actions.log";
}

std::string ActionLog::timestamp(std::chrono::system_clock::time_point when) {
    const time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
    tm utc{};
    ::gmtime_r(&t, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

fs::path ActionLog::path() const {
    return file_ ? *file_ : defaultPath();
}

void ActionLog::write(const std::string& text) {
    Job job{timestamp(std::chrono::system_clock::now()) + "  " + text + "\n", path()};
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
    std::error_code ec;
    fs::create_directories(job.file.parent_path(), ec);
    const int fd = ::open(job.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < job.line.size()) {
        const ssize_t n = ::write(fd, job.line.data() + done, job.line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

} // namespace quorvel
