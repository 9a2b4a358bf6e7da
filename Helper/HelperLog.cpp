#include "Helper/HelperLog.h"

#include "Shared/Text.h"

namespace quorvel {

HelperLog::HelperLog(std::string path) : path_(std::move(path)) {}

void HelperLog::write(const std::string& message) {
    const std::string text = logLine(std::chrono::system_clock::now(), message);
    std::lock_guard lock(mutex_);
    // Never follow a link planted where the log belongs: the helper writes as root.
    appendToFile(path_, text, /*noFollow=*/true);
}

} // namespace quorvel
