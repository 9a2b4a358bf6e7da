#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// Runs an outside program by absolute path, without a shell, and collects its output.
class Subprocess {
public:
    struct Result {
        // Exit code, or the number of the signal that ended it; -1: not started (or the status
        // was lost).
        int32_t status = -1;
        std::string stdout;
        std::string stderr;
        bool timedOut = false;

        std::string combined() const { return stdout + stderr; }
    };

    // A child still running this long after SIGTERM is killed.
    static constexpr double killGraceSeconds = 2.0;
    // Output pipes still open this long after the child ended (a descendant holds them) are
    // abandoned.
    static constexpr double pipeGraceSeconds = 1.0;

    static Result runBlocking(const std::string& path, const std::vector<std::string>& arguments,
                              double timeout);
    // The same on a worker thread; never fails.
    static std::future<Result> run(std::string path, std::vector<std::string> arguments,
                                   double timeout);
};

} // namespace quorvel
