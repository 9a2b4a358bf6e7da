#pragma once

#include "Helper/HelperService.h"
#include "Helper/IdleClock.h"
#include "Shared/HelperProtocol.h"
#include "Shared/UniqueFd.h"
#include "Shared/Worker.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// Accepts connections on the helper's socket, lets through only the allowed app, reads each
// connection's one request and writes its reply without tying up a thread (one poll loop), and
// serves complete requests on a small fixed number of worker threads, each with a new
// HelperService for the calling user.
//
// Any local user may call, so no user can take the helper from the others:
// - users are served in turn, and each has at most maxInFlightPerUser requests being served or
//   having their reply written; the rest wait for that user's next turn;
// - a reply is written from the poll loop as the client takes it; a client that does not take
//   it within ioTimeout loses the connection, and its reply is dropped;
// - every connection is taken from the socket's backlog at once, so no one waits there behind
//   another user's flood; its user, as the kernel reports it, decides what is kept. Beyond
//   maxConnectionsPerUser unfinished connections of one user, a further one replaces that user's
//   oldest once that one has had `grace` to send its request (a client sends it at once, so many
//   requests of one app at once are not lost). At most maxConnections are read in all: a further
//   one replaces the oldest of the user who has the most, so a user who opens few is never the
//   one dropped for another who opens many;
// - at most maxRequests complete requests are held (waiting, served or answered). When that many
//   are, a new one takes the place of the newest waiting request of the user who holds the most,
//   when that is another user who holds more; else it is closed unanswered.
// - the replies held (being made or waiting to be written) stay within maxHeldReplyBytes: a scan
//   is served only when scanReservation (its lsof text and its escaped copy, each up to the
//   largest reply) is free; once made, its reply counts at its real size until it is written.
//   Until then that user's scans wait; everyone else's requests go on.
// A worker that cannot be started costs the waiting requests, never the helper. The workers are
// the listener's own: it joins them when it goes.
class HelperListener {
public:
    struct Config {
        int listenFd = -1;
        std::vector<std::string> appPaths; // the programs allowed to call
        std::string procRoot = "/proc";
        double ioTimeout = 10.0; // for reading the request and for writing the reply
        size_t maxWorkers = 4;
        size_t maxInFlightPerUser = 2;
        size_t maxConnections = 64;
        size_t maxConnectionsPerUser = 4;
        double grace = 0.5;
        size_t maxRequests = 64;
        // Connections taken from the backlog at one wake before the others get their turn.
        size_t acceptBurst = 64;
        size_t maxHeldReplyBytes = 256u << 20;
        size_t scanReservation = 2 * HelperProtocol::maxReplyBytes;
    };

    // Gives the listening socket the longest queue the system allows (also one systemd made).
    HelperListener(Config config, HelperService::Environment serviceEnvironment, IdleClock& idle);
    // Lets the requests still waiting go unanswered and waits for the ones being served.
    ~HelperListener();
    HelperListener(const HelperListener&) = delete;
    HelperListener& operator=(const HelperListener&) = delete;

    // Serves until the process ends.
    [[noreturn]] void run();

    // The longest listen queue the system allows (net.core.somaxconn; SOMAXCONN when it cannot be
    // read): connections wait there until the poll loop takes them in, and a full queue refuses
    // everyone's, so one user's flood must not fill it.
    static int systemBacklog(const std::string& somaxconnPath = "/proc/sys/net/core/somaxconn");

private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        UniqueFd fd;
        uint32_t uid = 0;
        Clock::time_point replaceableAt; // after its grace
        Clock::time_point deadline;
        std::string bytes;
    };
    struct Job {
        UniqueFd fd;
        uint32_t uid = 0;
        std::string body;
        bool scan = false;   // its reply can be large
        size_t reserved = 0; // of the reply budget, while it is served
    };
    struct Finished {
        UniqueFd fd;
        uint32_t uid = 0;
        std::optional<std::string> reply; // none: closed unanswered
        size_t reserved = 0;
    };
    struct Outgoing {
        UniqueFd fd;
        uint32_t uid = 0;
        std::string header, body;
        size_t sent = 0;
        Clock::time_point deadline;
    };
    // Whether a waiting job may be served now, as far as the reply budget goes.
    bool affordableLocked(const Job& job) const;
    enum class ReadState { incomplete, complete, failed };
    enum class WriteState { more, done, failed };

    // Poll loop.
    // Takes in what waits in the backlog; false when nothing was waiting.
    bool acceptOne();
    // Closes the connection that makes room for a new one of `uid`, when one must go.
    void makeRoomToRead(uint32_t uid);
    ReadState readSome(Pending& connection) const;
    static WriteState writeSome(Outgoing& reply);
    void admit(Job job);
    // Another user who holds more complete requests than `uid` will with one more.
    std::optional<uint32_t> heavierThan(uint32_t uid) const;
    // All the requests the helper keeps are held and no one holds more than this user would:
    // this user's next request would be closed unanswered.
    bool holdsTheMostOfAFullHelper(uint32_t uid) const;
    bool makeRoomFor(uint32_t uid);
    void takeFinished(Clock::time_point now);
    void startWorkers();
    void closeRequest(UniqueFd fd, uint32_t uid);
    void closeServed(UniqueFd fd, uint32_t uid, size_t heldBytes = 0);
    void wake();
    void drainWake();

    // Workers.
    void work();
    std::optional<Job> pickLocked();
    size_t eligibleLocked() const;
    std::optional<std::string> serve(const Job& job);

    Config config_;
    HelperService::Environment environment_;
    IdleClock& idle_;
    UniqueFd wakeFd_; // an eventfd the workers signal when they finish a request

    // Owned by the poll loop.
    std::deque<Pending> pending_; // in the order accepted, so the front has waited longest
    std::vector<Outgoing> outgoing_;
    std::map<uint32_t, size_t> requests_; // complete requests held per user, in every state
    size_t requestsTotal_ = 0;

    // Shared with the workers.
    std::mutex mutex_;
    std::map<uint32_t, std::deque<Job>> waiting_; // complete requests per user, oldest first
    std::deque<uint32_t> turns_;                  // users with waiting requests, next first
    std::map<uint32_t, size_t> inFlight_;         // being served or answered
    std::deque<Finished> finished_;
    size_t workers_ = 0;
    size_t serving_ = 0;
    size_t heldBytes_ = 0; // reply budget in use

    // The workers' threads, kept by the poll loop, which lets each go once its work has ended;
    // last, so that they are joined before anything they use goes.
    std::vector<Worker> threads_;
};

} // namespace quorvel
