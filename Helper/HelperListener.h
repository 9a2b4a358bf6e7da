#pragma once

#include "Helper/HelperService.h"
#include "Helper/IdleClock.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel {

// Accepts connections on the helper's socket, lets through only the allowed app, reads each
// connection's one request without tying up a thread, and serves complete requests on a small
// fixed number of worker threads, each with a new HelperService for the calling user.
//
// Bounds: at most maxConnections connections are held at once (being read, waiting or served).
// When that many are held, a new connection replaces the one that has waited longest for its
// request, once that one has had `grace` to send it (a client sends its request as soon as it is
// connected); until then, and while all held connections are complete requests, new ones wait in
// the socket's backlog. A worker that cannot be started costs its connection, never the helper.
class HelperListener {
public:
    struct Config {
        int listenFd = -1;
        std::vector<std::string> appPaths; // the programs allowed to call
        std::string procRoot = "/proc";
        double ioTimeout = 10.0; // for reading the request and writing the reply
        size_t maxWorkers = 4;
        size_t maxConnections = 64;
        double grace = 1.0;
    };

    HelperListener(Config config, HelperService::Environment serviceEnvironment, IdleClock& idle);

    // Serves until the process ends.
    [[noreturn]] void run();

private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        int fd = -1;
        uint32_t uid = 0;
        Clock::time_point replaceableAt; // after its grace
        Clock::time_point deadline;
        std::string bytes;
    };
    struct Job {
        int fd = -1;
        uint32_t uid = 0;
        std::string body;
    };
    enum class ReadState { incomplete, complete, failed };

    bool roomFor(const std::deque<Pending>& pending, Clock::time_point now);
    void acceptOne(std::deque<Pending>& pending);
    ReadState readSome(Pending& connection) const;
    void dispatch(Job job);
    void work();
    void serve(const Job& job);
    size_t busy();

    Config config_;
    HelperService::Environment environment_;
    IdleClock& idle_;

    std::mutex mutex_;
    std::deque<Job> ready_; // complete requests waiting for a worker
    size_t workers_ = 0;
    size_t serving_ = 0;
};

} // namespace quorvel
