#pragma once

#include "Shared/LogWriter.h"

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel {

// The user's log of what the program did to processes and drives: one line per entry, "time
// stamp, two blanks, text", the text escaped as visibleText shows it. Writing never blocks the
// caller and never fails visibly; the shared log writer keeps the lines in submission order.
class ActionLog {
public:
    // A log that follows $XDG_STATE_HOME (or ~/.local/state) at each write.
    ActionLog();
    // A log at a fixed file (tests).
    explicit ActionLog(std::filesystem::path file);
    ~ActionLog(); // writes what is still queued
    ActionLog(const ActionLog&) = delete;
    ActionLog& operator=(const ActionLog&) = delete;

    // The one log of this process.
    static ActionLog& shared();
    // $XDG_STATE_HOME/quorvel/actions.log, else ~/.local/state/quorvel/actions.log.
    static std::filesystem::path defaultPath();

    std::filesystem::path path() const;

    // Stamps the text now, escapes it and queues it; returns at once.
    void write(const std::string& text);
    // Waits until every line submitted before the call has been written (or dropped).
    void flush();

private:
    std::optional<std::filesystem::path> file_;
    LogWriter writer_;
};

} // namespace quorvel
