// QuorvelHelper: the root helper. systemd starts it on the first connection to its socket
// (socket activation); tests start it directly on a socket of their own with --listen. It ends
// by itself, with status 0, once it has been idle long enough, and also on SIGTERM (how systemd
// stops it), SIGINT or SIGHUP; either way the log's counts still open are written first.
#include "Helper/HelperListener.h"
#include "Helper/HelperLog.h"
#include "Helper/HelperService.h"
#include "Helper/IdleClock.h"
#include "Shared/HelperPolicy.h"
#include "Shared/HelperProtocol.h"
#include "Shared/Text.h"
#include "Shared/Worker.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace quorvel;

struct Options {
    std::string listen;
    std::vector<std::string> apps; // --app, once per program allowed to call
    std::string log = HelperLog::defaultPath;
    std::string indexTool;
    std::string lsof;
    double lsofTimeout = HelperService::defaultLsofTimeout;
    size_t maxReplyBytes = HelperProtocol::maxReplyBytes;
    double idleLimit = IdleClock::defaultLimitSeconds;
    double idleCheck = IdleClock::defaultCheckSeconds;
};

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr,
                 "QuorvelHelper: %s\n"
                 "usage: QuorvelHelper [--listen SOCKET] [--app PROGRAM]\n"
                 "(systemd starts it through quorvel-helper.socket)\n",
                 problem.c_str());
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage("missing value after " + a);
            return argv[++i];
        };
        const auto seconds = [&]() {
            const std::string text = value();
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !(v > 0))
                usage("not a number of seconds: " + text);
            return v;
        };
        const auto bytes = [&]() {
            const std::string text = value();
            const auto v = parseWhole<uint64_t>(text);
            if (!v || *v == 0)
                usage("not a number of bytes: " + text);
            return *v;
        };
        if (a == "--listen")
            options.listen = value();
        else if (a == "--app")
            options.apps.push_back(value());
        // For tests: where to log, which indexing tool and lsof to run, shorter times and a
        // smaller largest reply.
        else if (a == "--log")
            options.log = value();
        else if (a == "--index-tool")
            options.indexTool = value();
        else if (a == "--lsof")
            options.lsof = value();
        else if (a == "--lsof-timeout")
            options.lsofTimeout = seconds();
        else if (a == "--max-reply-bytes")
            options.maxReplyBytes =
                static_cast<size_t>(std::min<uint64_t>(bytes(), HelperProtocol::maxReplyBytes));
        else if (a == "--idle-limit")
            options.idleLimit = seconds();
        else if (a == "--idle-check")
            options.idleCheck = seconds();
        else
            usage("unknown option " + a);
    }
    return options;
}

// The socket systemd passed (LISTEN_FDS/LISTEN_PID, first descriptor 3), or -1.
int activatedSocket() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (!pid || !fds || std::atol(pid) != static_cast<long>(::getpid()) || std::atoi(fds) < 1)
        return -1;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    constexpr int first = 3;
    ::fcntl(first, F_SETFD, FD_CLOEXEC); // not handed on to lsof or the indexing tool
    return first;
}

int listenOn(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        usage("socket path too long: " + path);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        usage(std::string("socket: ") + std::strerror(errno));
    // Only a socket left behind by an earlier run is replaced, never another kind of file.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        usage("cannot listen on " + path + ": " + std::strerror(errno));
    // Any user may connect; who is served is decided per connection.
    ::chmod(path.c_str(), 0666);
    if (::listen(fd, HelperListener::systemBacklog()) != 0)
        usage("cannot listen on " + path + ": " + std::strerror(errno));
    return fd;
}

// The signals that stop the helper. They are blocked in every thread and taken only by the main
// thread's wait, so a stop is an ordinary step of the program, which writes the log's counts.
constexpr int stopSignalNumbers[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : stopSignalNumbers)
        sigaddset(&set, signal);
    return set;
}

// Waits for a stop signal until `until`; true when one came.
bool stoppedBefore(const sigset_t& signals, std::chrono::steady_clock::time_point until) {
    const auto left = std::max(until - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    return ::sigtimedwait(&signals, nullptr, &wait) > 0;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);

    // Before any thread starts, so that every thread inherits the mask (children do not: the
    // subprocess runner gives them an empty one).
    const sigset_t stopping = stopSignals();
    for (const int signal : stopSignalNumbers)
        std::signal(signal, SIG_DFL);
    ::pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

    int listenFd = activatedSocket();
    if (listenFd < 0) {
        if (options.listen.empty())
            usage("no socket: start it through systemd or with --listen SOCKET");
        listenFd = listenOn(options.listen);
    }

    static HelperLog log(options.log);
    static IdleClock idle(options.idleLimit, options.idleCheck);

    HelperService::Environment environment;
    environment.log = [](const std::string& message) { log.write(message); };
    environment.logForUser = [](uint32_t uid, const std::string& message) {
        log.writeFor(uid, message);
    };
    environment.logSignal = [](uint32_t uid, const std::string& message) {
        log.signalFor(uid, message);
    };
    environment.touch = [] { idle.touch(); };
    environment.indexToolPath = options.indexTool;
    if (!options.lsof.empty())
        environment.lsofPath = options.lsof;
    environment.lsofTimeout = options.lsofTimeout;
    environment.maxReplyBytes = options.maxReplyBytes;

    static HelperListener listener(
        HelperListener::Config{listenFd, options.apps.empty() ? HelperPolicy::installedAppPaths()
                                                              : options.apps},
        environment, idle);

    log.write("started (version " + HelperService::versionString() + ")");
    // The listener serves for as long as the process lives; this thread keeps the clock.
    if (const auto started = Worker::startForProcess([] { listener.run(); }); !started) {
        std::fprintf(stderr, "QuorvelHelper: cannot serve: %s\n",
                     started.error().message().c_str());
        log.finish();
        std::_Exit(1);
    }

    // Until idle or stopped: an idle check every so often, and each user's count written when
    // that user's minute of the log ends.
    using Clock = std::chrono::steady_clock;
    auto nextCheck = Clock::now() + idle.checkEvery();
    for (;;) {
        auto wakeAt = nextCheck;
        if (const auto minuteEnd = log.nextMinuteEnd())
            wakeAt = std::min(wakeAt, *minuteEnd);
        if (stoppedBefore(stopping, wakeAt))
            break;
        const auto now = Clock::now();
        log.tick(now);
        if (now < nextCheck)
            continue;
        if (idle.isIdle(now))
            break;
        nextCheck = now + idle.checkEvery();
    }
    // Open connections are dropped; only the counts still open are written.
    log.finish();
    std::_Exit(0);
}
