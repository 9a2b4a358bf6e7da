// quorvel-test-helper-client: makes one request to the helper through HelperConnection, as the
// app would, and prints the answer as one JSON line. The "raw" form sends a request body as it
// stands and prints the reply body, so tests can read the helper's own texts.
//   version | scan PATH... | spotlight on|off PATH | terminate PID START SIGNAL PATH...
//   raw JSON
// The socket and the expected helper come from QUORVEL_HELPER_SOCKET and QUORVEL_HELPER_PATH.
#include "Core/HelperConnection.h"
#include "Shared/HelperPolicy.h"
#include "Shared/HelperProtocol.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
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
    return 2;
}
