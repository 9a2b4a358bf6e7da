// quorvel-test-helper-client: makes one request to the helper through HelperConnection, as the
// app would, and prints the answer as one JSON line. The "raw" form sends a request body as it
// stands and prints the reply body, so tests can read the helper's own texts.
//   version | scan PATH... | indexing on|off PATH | terminate PID START-TICKS SIGNAL PATH...
//   raw JSON
//   hold COUNT JSON   sends JSON on COUNT connections and never reads a reply: prints "ready"
//                     once the helper has begun to answer (or closed) one of them, then waits to
//                     be killed
//   flood SECONDS THREADS JSON   sends JSON over and over from THREADS threads, reading each
//                     reply, for SECONDS; prints the number of replies
//   linger COUNT silent|half|trickle   keeps COUNT connections open that never finish a
//                     request: they send nothing, half a request, or one byte of a long one every
//                     0.2 s; each the helper closes is opened anew. Prints "ready" once COUNT
//                     were opened, then a line "dropped N" whenever the count of those the
//                     helper closed grows by 100; runs until killed
//   rtt COUNT         COUNT version requests one after another, each on a connection of its own
//                     as the app makes them; prints the round trips' p50, p90, p99 and maximum
//                     in milliseconds and how many got no answer
//   connect-flood THREADS   opens connections as fast as it can from THREADS threads, each
//                     sending a version request it never reads, keeping the newest 256 of each
//                     thread open; prints "ready" once the first are open, runs until killed
// The socket and the expected helper come from QUORVEL_HELPER_SOCKET and QUORVEL_HELPER_PATH.
#include "Core/HelperConnection.h"
#include "Shared/HelperPolicy.h"
#include "Shared/HelperProtocol.h"
#include "Shared/UniqueFd.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace quorvel;

namespace {

int print(const nlohmann::json& answer) {
    std::printf("%s\n", nlohmann::json{{"answer", answer}}.dump().c_str());
    return 0;
}

int raw(const std::string& body) {
    UniqueFd fd(HelperProtocol::connectTo(HelperPolicy::socketPath(), 5).value_or(-1));
    if (!fd)
        return 3;
    std::optional<std::string> reply;
    if (HelperProtocol::writeFrame(fd.get(), body, 30))
        if (auto read = HelperProtocol::readFrame(fd.get(), HelperProtocol::maxReplyBytes, 30))
            reply = std::move(*read);
    fd.reset();
    if (!reply)
        return 3;
    std::printf("%s\n", reply->c_str());
    return 0;
}

int hold(int count, const std::string& body) {
    std::vector<UniqueFd> connections; // every one stays open until the end
    std::vector<pollfd> fds;
    for (int i = 0; i < count; ++i) {
        // The helper may close some at once (too many of one user): those are not held.
        UniqueFd fd(HelperProtocol::connectTo(HelperPolicy::socketPath(), 5).value_or(-1));
        if (fd && HelperProtocol::writeFrame(fd.get(), body, 5))
            fds.push_back({fd.get(), POLLIN, 0});
        if (fd)
            connections.push_back(std::move(fd));
    }
    if (fds.empty())
        return 3;
    // A reply on its way, left unread.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::poll(fds.data(), fds.size(), 100) <= 0)
        if (std::chrono::steady_clock::now() > end)
            return 4;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}

int flood(double seconds, int threads, const std::string& body) {
    std::atomic<long> replies{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            while (std::chrono::steady_clock::now() < end) {
                const UniqueFd fd(
                    HelperProtocol::connectTo(HelperPolicy::socketPath(), 5).value_or(-1));
                if (!fd)
                    continue;
                if (HelperProtocol::writeFrame(fd.get(), body, 5) &&
                    HelperProtocol::readFrame(fd.get(), HelperProtocol::maxReplyBytes, 30))
                    ++replies;
            }
        });
    for (auto& w : workers)
        w.join();
    return print(replies.load());
}

int lingering(int count, const std::string& shape) {
    const auto open = [&] {
        UniqueFd fd(HelperProtocol::connectTo(HelperPolicy::socketPath(), 5).value_or(-1));
        if (fd && shape == "half") {
            // A frame of 20 bytes, of which 5 come.
            const std::string part = HelperProtocol::frameHeader(20) + "{\"met";
            [[maybe_unused]] const auto sent =
                ::send(fd.get(), part.data(), part.size(), MSG_NOSIGNAL);
        }
        return fd;
    };
    std::vector<UniqueFd> connections;
    std::vector<pollfd> fds;
    while (static_cast<int>(fds.size()) < count)
        if (UniqueFd fd = open()) {
            fds.push_back({fd.get(), POLLIN, 0});
            connections.push_back(std::move(fd));
        }
    std::printf("ready\n");
    std::fflush(stdout);
    const std::string header = HelperProtocol::frameHeader(100000);
    std::vector<size_t> trickled(fds.size(), 0);
    long dropped = 0, told = 0;
    for (;;) {
        ::poll(fds.data(), fds.size(), 200);
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents != 0) {
                connections[i].reset();
                ++dropped;
                while (!connections[i])
                    connections[i] = open();
                fds[i] = {connections[i].get(), POLLIN, 0};
                trickled[i] = 0;
            } else if (shape == "trickle") {
                const char byte = trickled[i] < header.size() ? header[trickled[i]] : ' ';
                if (::send(fds[i].fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
                    ++trickled[i];
            }
        }
        if (dropped >= told + 100) {
            told = dropped - dropped % 100;
            std::printf("dropped %ld\n", told);
            std::fflush(stdout);
        }
    }
}

int roundTrips(const HelperConnection& helper, int count) {
    std::vector<double> millis;
    int unanswered = 0;
    for (int i = 0; i < count; ++i) {
        const auto started = std::chrono::steady_clock::now();
        const bool answered = helper.version().has_value();
        const auto took = std::chrono::steady_clock::now() - started;
        if (!answered) {
            ++unanswered;
            continue;
        }
        millis.push_back(std::chrono::duration<double, std::milli>(took).count());
    }
    if (millis.empty())
        return print({{"unanswered", unanswered}});
    std::sort(millis.begin(), millis.end());
    const auto at = [&](double share) {
        const auto rank = static_cast<size_t>(std::ceil(share * double(millis.size())));
        return millis[std::clamp<size_t>(rank, 1, millis.size()) - 1];
    };
    return print({{"p50", at(0.50)},
                  {"p90", at(0.90)},
                  {"p99", at(0.99)},
                  {"max", millis.back()},
                  {"unanswered", unanswered}});
}

[[noreturn]] void connectFlood(int threads) {
    const std::string path = HelperPolicy::socketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
    const std::string frame = HelperProtocol::frame(R"({"method":"version"})");
    std::atomic<bool> opened{false};
    for (int t = 0; t < threads; ++t)
        std::thread([&] {
            std::deque<UniqueFd> open;
            for (;;) {
                UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
                if (!fd)
                    continue;
                // A full queue refuses at once: try again at once, as a hostile client would.
                if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                    continue;
                [[maybe_unused]] const auto sent =
                    ::send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                open.push_back(std::move(fd));
                if (open.size() > 256)
                    open.pop_front();
                opened = true;
            }
        }).detach();
    while (!opened)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return 2;
    const HelperConnection helper;
    const std::string& verb = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (verb == "version") {
        const auto v = helper.version();
        return print(v ? nlohmann::json(*v) : nlohmann::json());
    }
    if (verb == "scan") {
        const auto text = helper.scanRaw(rest);
        return print(text ? nlohmann::json(*text) : nlohmann::json());
    }
    if (verb == "indexing" && rest.size() == 2) {
        const auto [ok, message] = helper.setSpotlight(rest[0] == "on", rest[1]);
        return print({ok, message});
    }
    if (verb == "terminate" && rest.size() >= 3) {
        ProcessDetails details;
        details.pid = std::stoi(rest[0]);
        details.startTicks = std::stoull(rest[1]);
        const std::vector<std::string> paths(rest.begin() + 3, rest.end());
        return print(helper.terminate(details, std::stoi(rest[2]), paths));
    }
    if (verb == "raw" && rest.size() == 1)
        return raw(rest[0]);
    if (verb == "linger" && rest.size() == 2)
        return lingering(std::stoi(rest[0]), rest[1]);
    if (verb == "hold" && rest.size() == 2)
        return hold(std::stoi(rest[0]), rest[1]);
    if (verb == "rtt" && rest.size() == 1)
        return roundTrips(helper, std::stoi(rest[0]));
    if (verb == "connect-flood" && rest.size() == 1)
        connectFlood(std::stoi(rest[0]));
    if (verb == "flood" && rest.size() == 3)
        return flood(std::stod(rest[0]), std::stoi(rest[1]), rest[2]);
    return 2;
}
