// quorvel-test-helper-client: makes one request to the helper through HelperConnection, as the
// app would, and prints the answer as one JSON line. The "raw" form sends a request body as it
// stands and prints the reply body, so tests can read the helper's own texts.
//   version | scan PATH... | spotlight on|off PATH | terminate PID START SIGNAL PATH...
//   raw JSON
//   hold COUNT JSON   sends JSON on COUNT connections and never reads a reply: prints "ready"
//                     once the helper has begun to answer (or closed) one of them, then waits to
//                     be killed
//   flood SECONDS THREADS JSON   sends JSON over and over from THREADS threads, reading each
//                     reply, for SECONDS; prints the number of replies
// The socket and the expected helper come from QUORVEL_HELPER_SOCKET and QUORVEL_HELPER_PATH.
#include "Core/HelperConnection.h"
#include "Shared/HelperPolicy.h"
#include "Shared/HelperProtocol.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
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
    const int fd = HelperProtocol::connectTo(HelperPolicy::socketPath(), 5);
    if (fd < 0)
        return 3;
    std::optional<std::string> reply;
    if (HelperProtocol::writeFrame(fd, body, 30).ok)
        reply = HelperProtocol::readFrame(fd, HelperProtocol::maxReplyBytes, 30).body;
    ::close(fd);
    if (!reply)
        return 3;
    std::printf("%s\n", reply->c_str());
    return 0;
}

int hold(int count, const std::string& body) {
    std::vector<pollfd> fds;
    for (int i = 0; i < count; ++i) {
        // The helper may close some at once (too many of one user): those are not held.
        const int fd = HelperProtocol::connectTo(HelperPolicy::socketPath(), 5);
        if (fd >= 0 && HelperProtocol::writeFrame(fd, body, 5).ok)
            fds.push_back({fd, POLLIN, 0});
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
                const int fd = HelperProtocol::connectTo(HelperPolicy::socketPath(), 5);
                if (fd < 0)
                    continue;
                if (HelperProtocol::writeFrame(fd, body, 5).ok &&
                    HelperProtocol::readFrame(fd, HelperProtocol::maxReplyBytes, 30).body)
                    ++replies;
                ::close(fd);
            }
        });
    for (auto& w : workers)
        w.join();
    return print(replies.load());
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
    if (verb == "spotlight" && rest.size() == 2) {
        const auto [ok, message] = helper.setSpotlight(rest[0] == "on", rest[1]);
        return print({ok, message});
    }
    if (verb == "terminate" && rest.size() >= 3) {
        ProcessDetails details;
        details.pid = std::stoi(rest[0]);
        details.startTime = std::stoull(rest[1]);
        const std::vector<std::string> paths(rest.begin() + 3, rest.end());
        return print(helper.terminate(details, std::stoi(rest[2]), paths));
    }
    if (verb == "raw" && rest.size() == 1)
        return raw(rest[0]);
    if (verb == "hold" && rest.size() == 2)
        return hold(std::stoi(rest[0]), rest[1]);
    if (verb == "flood" && rest.size() == 3)
        return flood(std::stod(rest[0]), std::stoi(rest[1]), rest[2]);
    return 2;
}
