#pragma once

#include "Shared/LogWriter.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The helper's own log: one line per event, "<UTC time>  <message>", appended by the shared log
// writer so a call never waits for the file. The file is never rotated or trimmed, so no one's
// lines are pushed out by anyone else's. Any local user can make the helper answer requests by the
// thousand, so what one user's requests write is bounded instead: each user has a budget per
// minute (linesPerMinute lines, bytesPerMinute bytes), counted from that user's first line; the
// lines beyond it in that minute are not written but counted, and the count is one line when the
// minute ends (or when the helper stops first). A signal the helper sent is always written, since
// it records what the helper did; it uses up the budget like any other line. Writing never fails
// outwardly; a line that cannot be written is lost.
class HelperLog {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr const char* defaultPath = "/var/log/quorvel/helper.log";
    // Lines waiting for the writer beyond this are dropped rather than held.
    static constexpr size_t maxQueuedLines = 4096;
    static constexpr size_t linesPerMinute = 16;
    static constexpr size_t bytesPerMinute = 16 * 1024;
    static constexpr Clock::duration minute = std::chrono::minutes(1);
    // A value (a path, a tool's answer) whose written form is longer is cut, saying its length.
    static constexpr size_t maxFieldBytes = 1024;

    explicit HelperLog(std::string path = defaultPath);
    HelperLog(const HelperLog&) = delete;
    HelperLog& operator=(const HelperLog&) = delete;

    // A line of the helper's own (its start): stamped now, escaped and queued.
    void write(const std::string& message);
    // A line of a request of `uid`: written while the user's minute has room, else counted.
    void writeFor(uint32_t uid, const std::string& message, Clock::time_point now = Clock::now());
    // A signal sent (or not) for a request of `uid`: always written.
    void signalFor(uint32_t uid, const std::string& message, Clock::time_point now = Clock::now());
    // Writes the count of every user's minute that has ended.
    void tick(Clock::time_point now = Clock::now());
    // When the first user's minute that is still open ends; none when none is open.
    std::optional<Clock::time_point> nextMinuteEnd();
    // Writes the counts still open (the helper is about to end), then waits for the writer.
    void finish();
    // Waits until every line queued so far has been handled.
    void flush();

    const std::string& path() const { return path_; }

    // A value for a message: as it is when its written form takes at most maxFieldBytes, else
    // the start that fits, "…" and its whole length ("… (1048576 bytes)").
    static std::string field(std::string_view value);
    // The message as one line of plain text (visibleText).
    static std::string escaped(std::string_view message);
    // Appends one line to the file at path, only when that is a regular file with one link (or
    // absent, then it is made); never follows a link and never waits on a FIFO or a device.
    static bool appendLine(const std::string& path, std::string_view line);

private:
    struct Minute {
        Clock::time_point end;
        size_t lines = 0, bytes = 0; // written in this minute
        uint64_t counted = 0;        // not written
    };
    void add(uint32_t uid, const std::string& message, bool always, Clock::time_point now);
    void tickLocked(Clock::time_point now);
    static std::string countLine(uint32_t uid, uint64_t count);
    std::string stamped(std::string_view message) const;

    std::string path_;
    std::mutex mutex_;
    std::map<uint32_t, Minute> minutes_;
    LogWriter writer_;
};

} // namespace quorvel
