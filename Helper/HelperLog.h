#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace quorvel {

// The helper's own log: one line per event, "<UTC time>  <message>", appended, never rotated.
// A call stamps the line and returns at once; one writer thread appends the lines in call order.
// Writing never fails outwardly; a line that cannot be written is lost.
class HelperLog {
public:
    static constexpr const char* defaultPath = "/var/log/quorvel/helper.log";
    // Lines waiting for the writer beyond this are dropped rather than held.
    static constexpr size_t maxQueuedLines = 4096;

    explicit HelperLog(std::string path = defaultPath);
    // Writes what is queued, then stops the writer.
    ~HelperLog();
    HelperLog(const HelperLog&) = delete;
    HelperLog& operator=(const HelperLog&) = delete;

    // Stamps the line now, escapes control characters in the message and queues it.
    void write(const std::string& message);
    // Waits until every line queued so far has been handled.
    void flush();

    const std::string& path() const { return path_; }

    // Control characters as visible escapes (\n, \r, \t, \xHH), so one message is one line.
    static std::string escaped(std::string_view message);
    // Appends one line to the file at path, only when that is a regular file with one link (or
    // absent, then it is made); never follows a link and never waits on a FIFO or a device.
    static bool appendLine(const std::string& path, std::string_view line);

private:
    void writeQueued();

    std::string path_;
    std::mutex mutex_;
    std::condition_variable wake_, drained_;
    std::deque<std::string> queue_;
    size_t inFlight_ = 0;
    bool stopping_ = false;
    std::thread writer_;
};

} // namespace quorvel
