#include "Core/ActionLog.h"

#include "Shared/Text.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

void append(const std::string& file, std::string_view line) {
    appendToFile(file, line);
}

} // namespace

ActionLog::ActionLog() : writer_(append) {}

ActionLog::ActionLog(fs::path file) : file_(std::move(file)), writer_(append) {}

ActionLog::~ActionLog() = default;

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
    // The stamp is the moment of the call, not of the write. Names and paths in the text are
    // escaped as everywhere they are written, so a name with a line break makes no line of its
    // own.
    writer_.write(path().string(), logLine(std::chrono::system_clock::now(), visibleText(text)));
}

void ActionLog::flush() {
    writer_.flush();
}

} // namespace quorvel
