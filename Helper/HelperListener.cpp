#include "Helper/HelperListener.h"

#include "Shared/HelperPolicy.h"
#include "Shared/HelperProtocol.h"
#include "Shared/ProcessFacts.h"
#include "Shared/Text.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <variant>

namespace quorvel {

namespace {

std::string whatWasCaught(const std::exception_ptr& caught) {
    try {
        std::rethrow_exception(caught);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

constexpr size_t headerBytes = 4;

size_t frameLength(const std::string& bytes) {
    const auto b = [&](size_t i) {
        return static_cast<size_t>(static_cast<unsigned char>(bytes[i]));
    };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

std::chrono::steady_clock::time_point after(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(seconds));
}

// The client closed its end: it stopped waiting for the answer.
bool clientLeft(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

} // namespace

HelperListener::HelperListener(Config config, HelperService::Environment serviceEnvironment,
                               IdleClock& idle)
    : config_(std::move(config)), environment_(std::move(serviceEnvironment)), idle_(idle),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Connections are taken in bursts until none waits: accept must never block.
    if (const int flags = ::fcntl(config_.listenFd, F_GETFL); flags >= 0)
        ::fcntl(config_.listenFd, F_SETFL, flags | O_NONBLOCK);
    // Listening again only sets the queue's length, also on a socket systemd passed.
    ::listen(config_.listenFd, systemBacklog());
}

int HelperListener::systemBacklog(const std::string& somaxconnPath) {
    if (const auto text = readFile(somaxconnPath))
        if (const auto most = parseWhole<int>(trimmed(*text)); most && *most > 0)
            return *most;
    return SOMAXCONN;
}

HelperListener::~HelperListener() {
    {
        std::lock_guard lock(mutex_);
        waiting_.clear();
        turns_.clear();
    }
    threads_.clear();
}

void HelperListener::run() {
    std::vector<pollfd> fds;
    for (;;) {
        const auto now = Clock::now();
        // Connections whose request did not come, or whose reply was not taken, in time are
        // closed.
        std::erase_if(pending_, [&](const Pending& p) { return p.deadline <= now; });
        for (auto& o : outgoing_)
            if (o.deadline <= now)
                closeServed(std::move(o.fd), o.uid, o.body.size());
        std::erase_if(outgoing_, [](const Outgoing& o) { return !o.fd; });
        takeFinished(now);
        startWorkers();

        fds.clear();
        fds.push_back({config_.listenFd, POLLIN, 0});
        fds.push_back({wakeFd_.get(), POLLIN, 0});
        for (const auto& p : pending_)
            fds.push_back({p.fd.get(), POLLIN, 0});
        for (const auto& o : outgoing_)
            fds.push_back({o.fd.get(), POLLOUT, 0});
        // Wake for the first deadline.
        auto wakeAt = Clock::time_point::max();
        for (const auto& p : pending_)
            wakeAt = std::min(wakeAt, p.deadline);
        for (const auto& o : outgoing_)
            wakeAt = std::min(wakeAt, o.deadline);
        int timeout = -1;
        if (wakeAt != Clock::time_point::max()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(wakeAt - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        }
        if (!wakeFd_) // nothing to wake the loop: look for finished requests often
            timeout = timeout < 0 ? 50 : std::min(timeout, 50);
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (fds[1].revents & POLLIN)
            drainWake();

        size_t at = 2;
        std::deque<Pending> reading;
        for (auto& p : pending_) {
            if (fds[at++].revents == 0) {
                reading.push_back(std::move(p));
                continue;
            }
            switch (readSome(p)) {
            case ReadState::incomplete:
                reading.push_back(std::move(p));
                break;
            case ReadState::complete:
                admit(Job{std::move(p.fd), p.uid, p.bytes.substr(headerBytes), false, 0});
                break;
            case ReadState::failed:
                p.fd.reset();
                break;
            }
        }
        pending_.swap(reading);
        std::vector<Outgoing> writing;
        for (auto& o : outgoing_) {
            if (fds[at++].revents == 0) {
                writing.push_back(std::move(o));
                continue;
            }
            if (writeSome(o) == WriteState::more)
                writing.push_back(std::move(o));
            else
                closeServed(std::move(o.fd), o.uid, o.body.size());
        }
        outgoing_.swap(writing);

        if (fds[0].revents & POLLIN)
            for (size_t i = 0; i < config_.acceptBurst && acceptOne(); ++i) {
            }
    }
}

bool HelperListener::acceptOne() {
    UniqueFd fd(::accept4(config_.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
        if (errno == EINTR || errno == ECONNABORTED)
            return true;
        // Out of descriptors and the like: breathe, then go on.
        if (errno != EAGAIN)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
    }
    // The user the kernel reports, which no exec or preload changes; every request is decided
    // for that user. Asked first, as it costs next to nothing: a user whose next request would
    // be closed unanswered anyway loses this connection before anything costly is done for it,
    // so a flood of connections drains from the queue as fast as it can be taken.
    const auto credentials = ProcessFacts::socketPeer(fd.get());
    if (!credentials || credentials->pid <= 0 || holdsTheMostOfAFullHelper(credentials->uid))
        return true; // closed as it goes
    // The program check.
    const auto peer =
        HelperPolicy::factsOfProcess(credentials->pid, credentials->uid, config_.procRoot);
    if (!HelperPolicy::checkCaller(peer, config_.appPaths).ok)
        return true; // closed, refused before anything is read; nothing is logged
    idle_.touch();
    Pending connection{std::move(fd), peer.uid, after(config_.grace), after(config_.ioTimeout), {}};
    // The client usually sent its request before it was accepted.
    switch (readSome(connection)) {
    case ReadState::incomplete:
        makeRoomToRead(peer.uid);
        pending_.push_back(std::move(connection));
        break;
    case ReadState::complete:
        admit(Job{std::move(connection.fd), peer.uid, connection.bytes.substr(headerBytes), false,
                  0});
        break;
    case ReadState::failed:
        connection.fd.reset();
        break;
    }
    return true;
}

void HelperListener::makeRoomToRead(uint32_t uid) {
    const auto oldestOf = [&](uint32_t user) {
        return std::find_if(pending_.begin(), pending_.end(),
                            [&](const Pending& p) { return p.uid == user; });
    };
    std::map<uint32_t, size_t> held;
    for (const auto& p : pending_)
        ++held[p.uid];
    auto victim = pending_.end();
    if (held[uid] >= config_.maxConnectionsPerUser) {
        // The user's own longest silent one, once it has had its grace.
        if (auto oldest = oldestOf(uid); oldest->replaceableAt <= Clock::now())
            victim = oldest;
    }
    if (victim == pending_.end() && pending_.size() >= config_.maxConnections) {
        // The user with the most, counting the new one; on a tie the newcomer's own.
        uint32_t heaviest = uid;
        size_t most = held[uid] + 1;
        for (const auto& [user, count] : held)
            if (count > most) {
                heaviest = user;
                most = count;
            }
        victim = oldestOf(heaviest);
        if (victim == pending_.end())
            victim = pending_.begin(); // one each, all full: the longest silent goes
    }
    if (victim == pending_.end())
        return;
    pending_.erase(victim); // closes it
}

HelperListener::ReadState HelperListener::readSome(Pending& connection) const {
    for (;;) {
        size_t want = headerBytes;
        if (connection.bytes.size() >= headerBytes) {
            const size_t length = frameLength(connection.bytes);
            if (length > HelperProtocol::maxRequestBytes)
                return ReadState::failed;
            want = headerBytes + length;
            if (connection.bytes.size() == want)
                return ReadState::complete;
        }
        char buffer[16384];
        const size_t room = std::min(sizeof buffer, want - connection.bytes.size());
        const ssize_t n = ::recv(connection.fd.get(), buffer, room, MSG_DONTWAIT);
        if (n > 0) {
            connection.bytes.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return ReadState::incomplete;
        return ReadState::failed; // closed before a whole request, or an error
    }
}

HelperListener::WriteState HelperListener::writeSome(Outgoing& reply) {
    const size_t total = reply.header.size() + reply.body.size();
    while (reply.sent < total) {
        iovec parts[2];
        int count = 0;
        if (reply.sent < reply.header.size())
            parts[count++] = {reply.header.data() + reply.sent, reply.header.size() - reply.sent};
        const size_t bodySent =
            reply.sent > reply.header.size() ? reply.sent - reply.header.size() : 0;
        parts[count++] = {reply.body.data() + bodySent, reply.body.size() - bodySent};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        const ssize_t n = ::sendmsg(reply.fd.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            reply.sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return WriteState::more;
        return WriteState::failed;
    }
    return WriteState::done;
}

void HelperListener::admit(Job job) {
    if (requestsTotal_ >= config_.maxRequests && !makeRoomFor(job.uid))
        return; // closed unanswered
    // Decoded again when served; here only its kind counts.
    const auto decoded = HelperProtocol::decodeRequest(job.body);
    job.scan = decoded.ok() && std::holds_alternative<ScanRequest>(*decoded.value);
    ++requests_[job.uid];
    ++requestsTotal_;
    idle_.beginServing();
    std::lock_guard lock(mutex_);
    auto& queue = waiting_[job.uid];
    if (queue.empty())
        turns_.push_back(job.uid);
    queue.push_back(std::move(job));
}

std::optional<uint32_t> HelperListener::heavierThan(uint32_t uid) const {
    // The user who holds the most requests, when that is another user who holds more than this
    // one will with one more.
    const auto own = requests_.find(uid);
    size_t most = (own == requests_.end() ? 0 : own->second) + 1;
    std::optional<uint32_t> heaviest;
    for (const auto& [user, count] : requests_)
        if (count > most) {
            heaviest = user;
            most = count;
        }
    return heaviest;
}

bool HelperListener::holdsTheMostOfAFullHelper(uint32_t uid) const {
    return requestsTotal_ >= config_.maxRequests && !heavierThan(uid);
}

bool HelperListener::makeRoomFor(uint32_t uid) {
    // The user who holds the most requests gives up their newest waiting one, when that is
    // another user who holds more than this one will.
    const auto heaviest = heavierThan(uid);
    if (!heaviest)
        return false;
    std::optional<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        if (auto it = waiting_.find(*heaviest); it != waiting_.end() && !it->second.empty()) {
            dropped = std::move(it->second.back());
            it->second.pop_back();
            if (it->second.empty()) {
                waiting_.erase(it);
                std::erase(turns_, *heaviest);
            }
        }
    }
    if (!dropped)
        return false; // all of that user's requests are being served or answered
    closeRequest(std::move(dropped->fd), dropped->uid);
    idle_.endServing();
    return true;
}

void HelperListener::takeFinished(Clock::time_point now) {
    std::deque<Finished> done;
    {
        std::lock_guard lock(mutex_);
        done.swap(finished_);
        for (const auto& f : done)
            heldBytes_ = heldBytes_ - f.reserved + (f.reply ? f.reply->size() : 0);
    }
    for (auto& f : done) {
        if (!f.reply) {
            closeServed(std::move(f.fd), f.uid);
            continue;
        }
        Outgoing reply{std::move(f.fd),
                       f.uid,
                       HelperProtocol::frameHeader(f.reply->size()),
                       std::move(*f.reply),
                       0,
                       now + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(config_.ioTimeout))};
        // Most replies fit the socket's buffer at once.
        if (writeSome(reply) == WriteState::more)
            outgoing_.push_back(std::move(reply));
        else
            closeServed(std::move(reply.fd), reply.uid, reply.body.size());
    }
}

void HelperListener::closeRequest(UniqueFd fd, uint32_t uid) {
    fd.reset();
    if (auto it = requests_.find(uid); it != requests_.end() && --it->second == 0)
        requests_.erase(it);
    --requestsTotal_;
}

void HelperListener::closeServed(UniqueFd fd, uint32_t uid, size_t heldBytes) {
    closeRequest(std::move(fd), uid);
    {
        std::lock_guard lock(mutex_);
        heldBytes_ -= std::min(heldBytes_, heldBytes);
        if (auto it = inFlight_.find(uid); it != inFlight_.end() && --it->second == 0)
            inFlight_.erase(it);
    }
    idle_.endServing();
}

void HelperListener::wake() {
    if (!wakeFd_)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_.get(), &one, sizeof one);
}

void HelperListener::drainWake() {
    uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(wakeFd_.get(), &count, sizeof count);
}

bool HelperListener::affordableLocked(const Job& job) const {
    return !job.scan || heldBytes_ + config_.scanReservation <= config_.maxHeldReplyBytes;
}

size_t HelperListener::eligibleLocked() const {
    size_t eligible = 0;
    for (const auto& [uid, queue] : waiting_) {
        const auto it = inFlight_.find(uid);
        const size_t busy = it == inFlight_.end() ? 0 : it->second;
        if (!queue.empty() && !affordableLocked(queue.front()))
            continue;
        if (busy < config_.maxInFlightPerUser)
            eligible += std::min(queue.size(), config_.maxInFlightPerUser - busy);
    }
    return eligible;
}

void HelperListener::startWorkers() {
    size_t wanted = 0;
    {
        std::lock_guard lock(mutex_);
        const size_t idle = workers_ - serving_;
        const size_t eligible = eligibleLocked();
        while (workers_ < config_.maxWorkers && eligible > idle + wanted) {
            ++workers_;
            ++wanted;
        }
    }
    // Workers whose work has ended go first; they are joined at once.
    std::erase_if(threads_, [](const Worker& worker) { return worker.finished(); });
    for (size_t i = 0; i < wanted; ++i) {
        auto started = Worker::start([this] { work(); });
        if (!started) {
            // Without a new thread: if no worker runs at all, what waits is closed unanswered.
            std::vector<Job> dropped;
            {
                std::lock_guard lock(mutex_);
                workers_ -= wanted - i;
                if (workers_ == 0) {
                    for (auto& [uid, queue] : waiting_)
                        for (auto& job : queue)
                            dropped.push_back(std::move(job));
                    waiting_.clear();
                    turns_.clear();
                }
            }
            for (auto& job : dropped) {
                // Never taken by a worker, so never counted in flight.
                closeRequest(std::move(job.fd), job.uid);
                idle_.endServing();
            }
            return;
        }
        threads_.push_back(std::move(*started));
    }
}

std::optional<HelperListener::Job> HelperListener::pickLocked() {
    for (auto it = turns_.begin(); it != turns_.end(); ++it) {
        const uint32_t uid = *it;
        if (inFlight_[uid] >= config_.maxInFlightPerUser)
            continue;
        auto& queue = waiting_[uid];
        if (!affordableLocked(queue.front()))
            continue;
        Job job = std::move(queue.front());
        queue.pop_front();
        if (job.scan) {
            job.reserved = config_.scanReservation;
            heldBytes_ += job.reserved;
        }
        turns_.erase(it);
        // This user's next request waits for everyone else's turn.
        if (queue.empty())
            waiting_.erase(uid);
        else
            turns_.push_back(uid);
        ++inFlight_[uid];
        return job;
    }
    return std::nullopt;
}

void HelperListener::work() {
    for (;;) {
        std::optional<Job> job;
        {
            std::lock_guard lock(mutex_);
            job = pickLocked();
            if (!job) {
                --workers_;
                return;
            }
            ++serving_;
        }
        auto reply = clientLeft(job->fd.get()) ? std::nullopt : serve(*job);
        {
            std::lock_guard lock(mutex_);
            --serving_;
            finished_.push_back(
                Finished{std::move(job->fd), job->uid, std::move(reply), job->reserved});
        }
        wake();
    }
}

std::optional<std::string> HelperListener::serve(const Job& job) {
    try {
        HelperService service(environment_, job.uid);
        return service.handle(job.body);
    } catch (...) {
        // Whatever went wrong with this one request (memory, most likely) ends only it.
        try {
            // The user's line, within that user's budget of the log.
            const std::string line = "request of uid " + std::to_string(job.uid) +
                                     " dropped: " + whatWasCaught(std::current_exception());
            if (environment_.logForUser)
                environment_.logForUser(job.uid, line);
            else if (environment_.log)
                environment_.log(line);
        } catch (...) { // out of memory even for the line: the request still ends alone
        }
        return std::nullopt;
    }
}

} // namespace quorvel
