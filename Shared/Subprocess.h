#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <limits>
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
        bool signaled = false; // status is the number of the signal that ended the child
        // Standard output went beyond the size asked for: the child was ended and stdout holds
        // only its beginning.
        bool stdoutCut = false;

        std::string combined() const { return stdout + stderr; }
    };

    // A child still running this long after SIGTERM is killed.
    static constexpr double killGraceSeconds = 2.0;
    // Output pipes still open this long after the child ended (a descendant holds them) are
    // abandoned.
    static constexpr double pipeGraceSeconds = 1.0;

    static Result runBlocking(const std::string& path, const std::vector<std::string>& arguments,
                              double timeout);
    // The same, keeping at most maxStdoutBytes of standard output: a child that writes more is
    // ended as at its time-out, so its output never grows without bound.
    static Result runBlockingUpTo(const std::string& path,
                                  const std::vector<std::string>& arguments, double timeout,
                                  size_t maxStdoutBytes);
    static constexpr size_t noLimit = std::numeric_limits<size_t>::max();
    // The same on a worker thread; never fails.
    static std::future<Result> run(std::string path, std::vector<std::string> arguments,
                                   double timeout);
};

} // namespace quorvel
