#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace quorvel {

// The helper's own log: one line per event, "<UTC time>  <message>", appended, never rotated.
// Writing never fails outwardly; a line that cannot be written is lost.
class HelperLog {
public:
    static constexpr const char* defaultPath = "/var/log/quorvel/helper.log";

    explicit HelperLog(std::string path = defaultPath);

    // Stamps the line now and appends it; lines are written one at a time, in call order.
    void write(const std::string& message);

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::mutex mutex_;
};

} // namespace quorvel
