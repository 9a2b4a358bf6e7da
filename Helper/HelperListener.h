#pragma once

#include "Helper/HelperService.h"
#include "Helper/IdleClock.h"

#include <string>

namespace quorvel {

// Accepts connections on the helper's socket, lets through only the allowed app, and serves each
// connection's one request with a new HelperService on a thread of its own.
class HelperListener {
public:
    struct Config {
        int listenFd = -1;
        std::string appPath; // the program allowed to call
        std::string procRoot = "/proc";
        double ioTimeout = 10.0; // for reading the request and writing the reply
    };

    HelperListener(Config config, HelperService::Environment serviceEnvironment, IdleClock& idle);

    // Serves until the process ends.
    [[noreturn]] void run();

private:
    void serve(int fd);

    Config config_;
    HelperService::Environment environment_;
    IdleClock& idle_;
};

} // namespace quorvel
