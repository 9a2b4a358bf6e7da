#pragma once

#include "Shared/LogWriter.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel {

// The helper's own log: one line per event, "<UTC time>  <message>", appended by the shared log
// writer so a call never waits for the file. Any local user can make the helper refuse or serve
// requests by the thousand, so the log is kept small: one user's refusals are merged, and so are
// one user's served requests (the first of a minute is written, then one count per minute while
// they go on), and the file is capped, keeping one older file beside it. The signals sent are
// also written to a file of their own (signalsPath), with its own cap, so no stream of other
// lines pushes them out. Writing never fails outwardly; a line that cannot be written is lost.
class HelperLog {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr const char* defaultPath = "/var/log/quorvel/helper.log";
    // Beyond this the file is renamed to <path>.1 (replacing the older one) and begun anew.
    static constexpr uint64_t defaultMaxBytes = 5u << 20;
    // Lines waiting for the writer beyond this are dropped rather than held.
    static constexpr size_t maxQueuedLines = 4096;
    static constexpr Clock::duration mergeWindow = std::chrono::minutes(1);

    explicit HelperLog(std::string path = defaultPath, uint64_t maxBytes = defaultMaxBytes);
    HelperLog(const HelperLog&) = delete;
    HelperLog& operator=(const HelperLog&) = delete;

    // Stamps the line now, escapes the message and queues it.
    void write(const std::string& message);
    // A refused request of `uid`: written when it is the first in a minute of that user, else
    // only counted.
    void refused(uint32_t uid, const std::string& message, Clock::time_point now = Clock::now());
    // A served request of `uid` (an indexing switch): merged the same way, apart from refusals.
    void served(uint32_t uid, const std::string& message, Clock::time_point now = Clock::now());
    // A signal the helper sent (or failed to send): written in full, here and in signalsPath.
    void signalSent(const std::string& message);
    // Writes the count of every minute that has ended; call it every few seconds.
    void tick(Clock::time_point now = Clock::now());
    // Writes the counts still open (the helper is about to end), then waits for the writer.
    void finish();
    // Waits until every line queued so far has been handled.
    void flush();

    const std::string& path() const { return path_; }
    // "<name>-signals.log" beside a "<name>.log"; else the path with "-signals" added.
    static std::string signalsPath(const std::string& path);

    // The message as one line of plain text: C0 and C1 controls, DEL and the bidirectional
    // overrides as visible escapes (\n, \r, \t, \xHH, \u202e), and bytes that are no UTF-8 as
    // \xHH.
    static std::string escaped(std::string_view message);
    // Appends one line to the file at path, only when that is a regular file with one link (or
    // absent, then it is made); never follows a link and never waits on a FIFO or a device. A
    // file that the line would take beyond maxBytes is first renamed to <path>.1.
    static bool appendLine(const std::string& path, std::string_view line,
                           uint64_t maxBytes = defaultMaxBytes);

private:
    enum class Kind { refused, served };
    struct Merged {
        Clock::time_point windowEnd;
        uint64_t count = 0; // requests not written in this window
    };
    void merge(Kind kind, uint32_t uid, const std::string& message, Clock::time_point now);
    void tickLocked(Clock::time_point now);
    static std::string mergedCount(Kind kind, uint32_t uid, uint64_t count);

    std::string path_;
    std::mutex mutex_;
    std::map<std::pair<Kind, uint32_t>, Merged> merged_;
    LogWriter writer_;
};

} // namespace quorvel
