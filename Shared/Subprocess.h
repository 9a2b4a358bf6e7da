#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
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

        std::string combined() const { return stdout + stderr; }
    };

    // A child still running this long after SIGTERM is killed.
    static constexpr double killGraceSeconds = 2.0;
    // Output pipes still open this long after the child ended (a descendant holds them) are
    // abandoned.
    static constexpr double pipeGraceSeconds = 1.0;

    static Result runBlocking(const std::string& path, const std::vector<std::string>& arguments,
                              double timeout);
    // Takes each piece of standard output as it is read: raw bytes, not yet repaired.
    using OutputSink = std::function<void(std::string_view bytes)>;
    // The same, with the same time-out and graces, but standard output goes to `onStdout` as it
    // arrives (on the calling thread) instead of into Result::stdout, which stays empty. A caller
    // can work on the output while the child still runs.
    static Result runStreaming(const std::string& path, const std::vector<std::string>& arguments,
                               double timeout, const OutputSink& onStdout);
    // The same on a worker thread; never fails.
    static std::future<Result> run(std::string path, std::vector<std::string> arguments,
                                   double timeout);
};

} // namespace quorvel
