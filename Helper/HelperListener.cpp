#include "Helper/HelperListener.h"

#include "Shared/HelperPolicy.h"
#include "Shared/HelperProtocol.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvel {

namespace {

constexpr size_t headerBytes = 4;

size_t frameLength(const std::string& bytes) {
    const auto b = [&](size_t i) {
        return static_cast<size_t>(static_cast<unsigned char>(bytes[i]));
    };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

} // namespace

HelperListener::HelperListener(Config config, HelperService::Environment serviceEnvironment,
                               IdleClock& idle)
    : config_(std::move(config)), environment_(std::move(serviceEnvironment)), idle_(idle) {}

size_t HelperListener::busy() {
    std::lock_guard lock(mutex_);
    return ready_.size() + serving_;
}

bool HelperListener::roomFor(const std::deque<Pending>& pending, Clock::time_point now) {
    // Below the bound, or by replacing the oldest connection that has had its grace and still
    // has not sent its request.
    const bool full = pending.size() + busy() >= config_.maxConnections;
    return !full || (!pending.empty() && pending.front().replaceableAt <= now);
}

void HelperListener::run() {
    std::deque<Pending> pending; // in the order accepted, so the front has waited longest
    std::vector<pollfd> fds;
    for (;;) {
        // Connections whose request did not arrive in time are closed unanswered.
        const auto now = Clock::now();
        std::erase_if(pending, [&](const Pending& p) {
            if (p.deadline > now)
                return false;
            ::close(p.fd);
            return true;
        });

        const bool canAccept = roomFor(pending, now);
        fds.clear();
        if (canAccept)
            fds.push_back({config_.listenFd, POLLIN, 0});
        for (const auto& p : pending)
            fds.push_back({p.fd, POLLIN, 0});
        // Wake for the first deadline, for the moment a connection becomes replaceable, or, when
        // full of complete requests, soon, to look for a freed place.
        auto wakeAt = Clock::time_point::max();
        if (!pending.empty())
            wakeAt = canAccept ? pending.front().deadline
                               : std::min(pending.front().deadline, pending.front().replaceableAt);
        int timeout = -1;
        if (wakeAt != Clock::time_point::max()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(wakeAt - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        }
        if (!canAccept)
            timeout = timeout < 0 ? 100 : std::min(timeout, 100);
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }

        const size_t first = canAccept ? 1 : 0;
        std::vector<Pending> kept;
        for (size_t i = 0; i < pending.size(); ++i) {
            auto& p = pending[i];
            if (fds[first + i].revents == 0) {
                kept.push_back(std::move(p));
                continue;
            }
            switch (readSome(p)) {
            case ReadState::incomplete:
                kept.push_back(std::move(p));
                break;
            case ReadState::complete:
                dispatch(Job{p.fd, p.uid, p.bytes.substr(headerBytes)});
                break;
            case ReadState::failed:
                ::close(p.fd);
                break;
            }
        }
        pending.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));

        // Reading may have moved connections on; look again before taking a new one in.
        if (canAccept && (fds[0].revents & POLLIN) && roomFor(pending, Clock::now()))
            acceptOne(pending);
    }
}

void HelperListener::acceptOne(std::deque<Pending>& pending) {
    const int fd = ::accept4(config_.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        // Out of descriptors and the like: breathe, then go on.
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
    }
    // The program check, and the user the kernel reports, which no exec or preload changes;
    // every request is decided for that user.
    const auto peer = HelperPolicy::peerFacts(fd, config_.procRoot);
    if (!peer || !HelperPolicy::checkCaller(*peer, config_.appPaths).ok) {
        ::close(fd); // refused before anything is read; nothing is logged
        return;
    }
    if (pending.size() + busy() >= config_.maxConnections && !pending.empty()) {
        // roomFor let this connection in only because the oldest may now be replaced.
        ::close(pending.front().fd);
        pending.pop_front();
    }
    idle_.touch();
    const auto after = [](double seconds) {
        return Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    Pending connection{fd, peer->uid, after(config_.grace), after(config_.ioTimeout), {}};
    // The client usually sent its request before it was accepted.
    switch (readSome(connection)) {
    case ReadState::incomplete:
        pending.push_back(std::move(connection));
        break;
    case ReadState::complete:
        dispatch(Job{fd, peer->uid, connection.bytes.substr(headerBytes)});
        break;
    case ReadState::failed:
        ::close(fd);
        break;
    }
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
        const ssize_t n = ::recv(connection.fd, buffer, room, MSG_DONTWAIT);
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

void HelperListener::dispatch(Job job) {
    idle_.beginServing();
    bool startWorker = false;
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(job));
        if (workers_ < config_.maxWorkers) {
            ++workers_;
            startWorker = true;
        }
    }
    if (!startWorker)
        return; // a running worker takes it
    try {
        std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
        // Without a new thread: if no worker runs at all, what waits is closed unanswered.
        std::deque<Job> dropped;
        {
            std::lock_guard lock(mutex_);
            --workers_;
            if (workers_ == 0)
                dropped.swap(ready_);
        }
        for (const auto& j : dropped) {
            ::close(j.fd);
            idle_.endServing();
        }
    }
}

void HelperListener::work() {
    for (;;) {
        Job job;
        {
            std::lock_guard lock(mutex_);
            if (ready_.empty()) {
                --workers_;
                return;
            }
            job = std::move(ready_.front());
            ready_.pop_front();
            ++serving_;
        }
        serve(job);
        {
            std::lock_guard lock(mutex_);
            --serving_;
        }
        idle_.endServing();
    }
}

void HelperListener::serve(const Job& job) {
    try {
        HelperService service(environment_, job.uid);
        if (auto reply = service.handle(job.body))
            HelperProtocol::writeFrame(job.fd, *reply, config_.ioTimeout);
    } catch (...) {
        // Whatever went wrong with this one request (memory, most likely) ends only it.
    }
    ::close(job.fd);
}

} // namespace quorvel
