#pragma once

#include "Shared/UniqueFd.h"
#include "Shared/Worker.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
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
        // Standard output went beyond the size asked for: the child was ended and stdout holds
        // only its beginning.
        bool stdoutCut = false;

        std::string combined() const { return stdout + stderr; }
    };

    // A child still running this long after SIGTERM is killed.
    static constexpr double killGraceSeconds = 2.0;
    // A child not ended this long after SIGKILL is stuck in the kernel (a read from a disk that
    // died, an unanswered FUSE request): it is left to the one background reaper, and the caller
    // gets its answer without it.
    static constexpr double reapGraceSeconds = 1.0;
    // Output pipes still open this long after the child ended (a descendant holds them) are
    // abandoned.
    static constexpr double pipeGraceSeconds = 1.0;

    static Result runBlocking(const std::string& path, const std::vector<std::string>& arguments,
                              double timeout);
    // The same, keeping at most maxStdoutBytes of standard output: a child that writes more is
    // ended as at its time-out, so its output never grows without bound. A non-empty
    // `environment` replaces this process's own for the child.
    static Result runBlockingUpTo(const std::string& path,
                                  const std::vector<std::string>& arguments, double timeout,
                                  size_t maxStdoutBytes,
                                  const std::vector<std::string>& environment = {},
                                  uint64_t descriptorLimit = 0);
    static constexpr size_t noLimit = std::numeric_limits<size_t>::max();
    // Takes each piece of standard output as it is read: raw bytes, not yet repaired.
    using OutputSink = std::function<void(std::string_view bytes)>;
    // The same, with the same time-out and graces, but standard output goes to `onStdout` as it
    // arrives (on the calling thread) instead of into Result::stdout, which stays empty. A caller
    // can work on the output while the child still runs. A non-empty `environment` ("NAME=value"
    // entries) replaces this process's own for the child.
    static Result runStreaming(const std::string& path, const std::vector<std::string>& arguments,
                               double timeout, const OutputSink& onStdout,
                               const std::vector<std::string>& environment = {});
    // A run on a worker thread of its own, which goes with it: one dropped unread is still
    // waited for.
    class Running {
    public:
        // Waits for the run to end and answers it. Once only.
        Result get() { return answer_.get(); }

    private:
        friend class Subprocess;
        Running() = default;
        std::future<Result> answer_;
        Worker worker_;
    };
    // The same on a worker thread; never fails.
    static Running run(std::string path, std::vector<std::string> arguments, double timeout);

    // Lowers a running process's open-file limit to `limit`, never raising it; the hard limit
    // stays. Best effort.
    static void lowerDescriptorLimit(int pid, uint64_t limit);

    // A child started now and read later, so the caller can do other work while it runs.
    // Move-only; one dropped before it was finished is killed and reaped (by the background
    // reaper when it does not end within reapGraceSeconds).
    class Child {
    public:
        // Never fails: a child that could not be started finishes as such. `pipeBytes` above 0
        // asks for a standard output pipe that large, `descriptorLimit` above 0 lowers the
        // child's open-file limit to it (both best effort).
        static Child start(const std::string& path, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment = {}, size_t pipeBytes = 0,
                           uint64_t descriptorLimit = 0);
        // Reads its output until it ends, as the run functions above do; the time-out counts
        // from the start. Once only. A child that SIGKILL does not end within reapGraceSeconds
        // is answered as timed out (or cut) with status -1 and reaped later in the background.
        Result finish(double timeout, size_t maxStdoutBytes, const OutputSink& onStdout);

        Child() = default;
        Child(Child&& other) noexcept;
        Child& operator=(Child&& other) noexcept;
        Child(const Child&) = delete;
        Child& operator=(const Child&) = delete;
        ~Child();

    private:
        void abandon();

        int pid_ = -1;
        UniqueFd out_;
        UniqueFd err_;
        UniqueFd exitFd_;
        std::chrono::steady_clock::time_point started_;
        std::string startError_;
    };

private:
    // Standard output goes to `onStdout` when it is set, else into the result up to the limit.
    static Result runChild(const std::string& path, const std::vector<std::string>& arguments,
                           double timeout, size_t maxStdoutBytes, const OutputSink& onStdout,
                           const std::vector<std::string>& environment = {},
                           uint64_t descriptorLimit = 0);
};

} // namespace quorvel
