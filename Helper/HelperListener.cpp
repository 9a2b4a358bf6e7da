#include "Helper/HelperListener.h"

#include "Shared/HelperPolicy.h"
#include "Shared/HelperProtocol.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace quorvel {

HelperListener::HelperListener(Config config, HelperService::Environment serviceEnvironment,
                               IdleClock& idle)
    : config_(std::move(config)), environment_(std::move(serviceEnvironment)), idle_(idle) {}

void HelperListener::run() {
    for (;;) {
        pollfd p{config_.listenFd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        const int fd = ::accept4(config_.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors and the like: breathe, then go on.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        const auto peer = HelperPolicy::peerFacts(fd, config_.procRoot);
        if (!peer || !HelperPolicy::checkCaller(*peer, config_.appPath).ok) {
            ::close(fd); // refused before anything is read; nothing is logged
            continue;
        }
        idle_.beginServing();
        std::thread([this, fd] { serve(fd); }).detach();
    }
}

void HelperListener::serve(int fd) {
    HelperService service(environment_);
    auto request =
        HelperProtocol::readFrame(fd, HelperProtocol::maxRequestBytes, config_.ioTimeout);
    if (request.body) {
        if (auto reply = service.handle(*request.body))
            HelperProtocol::writeFrame(fd, *reply, config_.ioTimeout);
    }
    ::close(fd);
    idle_.endServing();
}

} // namespace quorvel
