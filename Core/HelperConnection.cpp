/*
 * Connects the app to a root helper over a Unix socket and manages the systemd socket unit that
 * starts that helper. Each request opens a fresh SocketChannel whose worker thread connects,
 * checks that the listening peer is root, turns on SO_PASSCRED and writes one frame. It then reads
 * the reply only if the credentials on the first reply byte show root running the expected helper.
 * HelperConnection::call waits on a promise that Once fulfils for the first of reply, error or its
 * own time-out, then invalidates the channel, which shuts the socket down to wake the worker.
 * SystemdRegistry reads the unit's state with systemctl and enables or disables it through pkexec,
 * turning each failure into a message.
 */
#include "Core/HelperConnection.h"

#include "Shared/HelperPolicy.h"
#include "Shared/HelperProtocol.h"
#include "Shared/InstallPaths.h"
#include "Shared/ProcessFacts.h"
#include "Shared/Text.h"
#include "Shared/UniqueFd.h"
#include "Shared/Worker.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {

namespace {

// Fulfils one waiting caller exactly once: the first of reply, error and time-out wins, and the
// promise is fulfilled outside the lock.
template <class T> class Once {
public:
    explicit Once(std::promise<T> promise) : promise_(std::move(promise)) {}
    void resume(T value) {
        std::optional<std::promise<T>> taken;
        {
            std::lock_guard lock(mutex_);
            // Swapping with the empty local leaves promise_ empty, so only the first resume gets
            // the promise and every later call finds nothing and does nothing.
            taken.swap(promise_);
        }
        if (taken)
            taken->set_value(std::move(value));
    }

private:
    std::mutex mutex_;
    std::optional<std::promise<T>> promise_;
};

// Non-positive and NaN seconds both fail `seconds > 0` and give zero; the cap of 1e6 seconds keeps
// the conversion in range, e.g. 2.5 becomes 2'500'000'000 ns and -1 becomes 0.
std::chrono::nanoseconds toDuration(double seconds) {
    if (!(seconds > 0))
        return std::chrono::nanoseconds(0);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::min(seconds, 1e6)));
}

bool isExecutable(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The facts of the process that wrote the first reply byte waiting on the socket, as the kernel
// attests them (SO_PASSCRED must be on before the helper writes). SO_PEERCRED cannot be used for
// this: with socket activation the listening socket, and so its credentials, belong to systemd.
std::optional<HelperPolicy::PeerFacts> replyWriter(int fd, double timeout,
                                                   const std::string& procRoot) {
    const auto deadline = std::chrono::steady_clock::now() + toDuration(timeout);
    for (;;) {
        // The time left is recomputed on each pass, so EINTR retries never stretch the wait past
        // the deadline; a zero timeout returns at once.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        // Each poll waits at most one second, which also keeps the millisecond count within int; a
        // shutdown from invalidate makes poll report ready.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready > 0)
            break;
        if (ready < 0 && errno != EINTR)
            return std::nullopt;
    }
    char byte = 0;
    iovec data{&byte, 1};
    // Room for exactly one credentials message, aligned as cmsghdr requires.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_PEEK leaves the byte in place so readFrame later reads the whole frame; a closed or
    // shut-down socket returns 0 and an error returns -1, and both give no facts.
    if (::recvmsg(fd, &message, MSG_PEEK | MSG_DONTWAIT) != 1)
        return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS)
            continue;
        ucred credentials{};
        // Copied out because CMSG_DATA need not be aligned for ucred.
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        if (credentials.pid <= 0)
            return std::nullopt;
        return HelperPolicy::factsOfProcess(credentials.pid, credentials.uid, procRoot);
    }
    return std::nullopt;
}

// A user may not read where a root process's /proc/<pid>/exe points. For a root peer the program
// is then taken from its command line (which only the root process itself could have changed);
// the file rules still apply to that file.
void completeRootPeer(HelperPolicy::PeerFacts& peer, const std::string& procRoot) {
    // Only a root peer whose executable path could not be read is completed; every other peer is
    // left as it is.
    if (peer.uid != 0 || peer.exePath)
        return;
    const auto cmdline = readFile(procRoot + "/" + std::to_string(peer.pid) + "/cmdline");
    if (!cmdline)
        return;
    // The command line is NUL-separated, so its first field is argv[0]; without any NUL, find
    // gives npos and the whole text is taken.
    const std::string program = cmdline->substr(0, cmdline->find('\0'));
    struct stat st {};
    // A relative name or a path that does not stat leaves the peer without an executable path.
    if (!program.starts_with("/") || ::stat(program.c_str(), &st) != 0)
        return;
    peer.exePath = program;
    // Owner and mode come from stat of that path, so the file rules judge the file the command
    // line names.
    peer.exeOwnerUid = st.st_uid;
    peer.exeMode = st.st_mode;
}

// A connection over the helper's Unix socket, served by one worker thread.
class SocketChannel final : public HelperConnection::Channel {
public:
    SocketChannel(std::string socketPath, std::string helperPath, std::string procRoot)
        : socketPath_(std::move(socketPath)), helperPath_(std::move(helperPath)),
          procRoot_(std::move(procRoot)) {}

    ~SocketChannel() override {
        // Invalidating first wakes a worker blocked in poll; joining first could wait out the
        // whole request timeout.
        invalidate();
        worker_.join();
    }

    void send(std::string request, double timeout, std::function<void(std::string)> onReply,
              std::function<void()> onError) override {
        // The task captures this; the destructor's join keeps the channel alive until the task
        // ends.
        auto started =
            Worker::start([this, request = std::move(request), timeout, onReply, onError] {
                if (auto body = exchange(request, timeout))
                    onReply(std::move(*body));
                else
                    onError();
            });
        if (!started) {
            // onError runs on the caller's thread here, not on a worker.
            onError(); // no thread to be had: no exchange, no answer
            return;
        }
        worker_ = std::move(*started);
    }

    void invalidate() override {
        // The same mutex guards fd_ in exchange: either the worker sees the flag before storing
        // its socket and gives up, or this call sees the socket and shuts it down.
        std::lock_guard lock(mutex_);
        invalidated_ = true;
        if (fd_)
            ::shutdown(fd_.get(), SHUT_RDWR); // wakes the worker's poll
    }

private:
    std::optional<std::string> exchange(const std::string& request, double timeout) {
        // Connecting never waits longer than five seconds, whatever the request timeout.
        const auto connected = HelperProtocol::connectTo(socketPath_, std::min(timeout, 5.0));
        if (!connected)
            return std::nullopt;
        UniqueFd owned(*connected);
        // The raw descriptor is kept because owned is moved into fd_ just below.
        const int fd = owned.get();
        {
            std::lock_guard lock(mutex_);
            if (invalidated_)
                return std::nullopt;
            fd_ = std::move(owned);
        }
        std::optional<std::string> body;
        // Only root can have made the socket that answered; the reply must then come from root
        // running the expected helper.
        const auto listener = HelperPolicy::peerFacts(fd, procRoot_);
        const int on = 1;
        // The checks short-circuit: a non-root listener, a failed setsockopt or a failed write
        // skips the read, body stays empty and the caller's onError runs.
        if (listener && listener->uid == 0 &&
            ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 &&
            HelperProtocol::writeFrame(fd, request, timeout)) {
            auto writer = replyWriter(fd, timeout, procRoot_);
            if (writer)
                completeRootPeer(*writer, procRoot_);
            // Any peer that fails checkHelper gets no reply read; readFrame is bounded by
            // maxReplyBytes.
            if (writer && HelperPolicy::checkHelper(*writer, helperPath_).ok)
                if (auto read =
                        HelperProtocol::readFrame(fd, HelperProtocol::maxReplyBytes, timeout))
                    body = std::move(*read);
        }
        std::lock_guard lock(mutex_);
        // Cleared under the lock so a later invalidate finds no descriptor to shut down after it
        // has been closed.
        fd_.reset();
        return body;
    }

    std::string socketPath_, helperPath_, procRoot_;
    std::mutex mutex_;
    UniqueFd fd_; // the connection while the worker uses it
    bool invalidated_ = false;
    Worker worker_;
};

} // namespace

// The transport: the helper's Unix socket.

HelperConnection::SocketTransport::SocketTransport(std::string socketPath,
                                                   std::string expectedHelperPath,
                                                   std::string procRoot)
    : socketPath_(std::move(socketPath)), helperPath_(std::move(expectedHelperPath)),
      procRoot_(std::move(procRoot)) {}

std::shared_ptr<HelperConnection::Channel> HelperConnection::SocketTransport::open() {
    // Each open gives a new channel with its own worker, used for one request.
    return std::make_shared<SocketChannel>(socketPath_, helperPath_, procRoot_);
}

// The registry: systemd, which starts the helper on demand.

HelperConnection::SystemdRegistry::SystemdRegistry() : SystemdRegistry(Config{}) {}

HelperConnection::SystemdRegistry::SystemdRegistry(Config config) : config_(std::move(config)) {
    // An empty unit path defaults to the install unit directory joined with the socket unit's
    // name.
    if (config_.shippedUnitPath.empty())
        config_.shippedUnitPath =
            std::string(InstallPaths::systemdUnitDir) + "/" + std::string(HelperPolicy::socketUnit);
}

HelperConnection::State HelperConnection::SystemdRegistry::state() const {
    return probe().first;
}

// Checked in order: the systemd runtime directory, an executable systemctl, then is-enabled; only
// an enabled unit is asked is-active, so "enabled" with "active" gives on and "enabled" with
// "activating" gives off.
std::pair<HelperConnection::State, std::string> HelperConnection::SystemdRegistry::probe() const {
    if (!exists(config_.systemdRuntimeDir))
        return {State::unavailable, "systemd is not running on this system"};
    if (!isExecutable(config_.systemctlPath))
        return {State::unavailable, config_.systemctlPath + " is not installed"};
    const std::string unit(HelperPolicy::socketUnit);
    const auto enabled = config_.run(config_.systemctlPath, {"is-enabled", unit}, queryTimeout);
    const auto answer = trimmed(enabled.stdout);
    if (answer == "enabled" || answer == "enabled-runtime") {
        const auto active = config_.run(config_.systemctlPath, {"is-active", unit}, queryTimeout);
        return {trimmed(active.stdout) == "active" ? State::on : State::off, {}};
    }
    // Older systemctl prints nothing on standard output for an unknown unit, newer "not-found".
    if (answer.empty() || answer == "not-found") {
        // An unknown unit whose file is shipped can still be enabled, so it counts as off rather
        // than unavailable.
        if (exists(config_.shippedUnitPath))
            return {State::off, {}};
        return {State::unavailable,
                "the helper's units are not installed (no " + config_.shippedUnitPath + ")"};
    }
    return {State::off, {}}; // disabled, static, masked, linked, ...
}

std::optional<std::string> HelperConnection::SystemdRegistry::enable() {
    return switchTo("enable");
}

std::optional<std::string> HelperConnection::SystemdRegistry::disable() {
    return switchTo("disable");
}

std::optional<std::string> HelperConnection::SystemdRegistry::switchTo(const std::string& verb) {
    // Nothing to switch: asking for an administrator's password would only end in a failure.
    if (const auto [state, reason] = probe(); state == State::unavailable)
        return reason;
    // With --now, systemctl also starts or stops the socket, not just its enablement.
    const auto result =
        config_.run(config_.pkexecPath,
                    {config_.systemctlPath, verb, "--now", std::string(HelperPolicy::socketUnit)},
                    switchTimeout);
    // Success needs status 0 and no time-out; anything else yields a message.
    if (result.status == 0 && !result.timedOut)
        return std::nullopt;
    // The command's own output is preferred; only when it is empty does a generic line follow,
    // e.g. status 126 with no output gives "<pkexec> ended with status 126".
    auto text = trimmed(result.combined());
    if (!text.empty())
        return text;
    if (result.timedOut)
        return config_.pkexecPath + " did not finish in time";
    if (result.status < 0)
        return config_.pkexecPath + " could not be started";
    return config_.pkexecPath + " ended with status " + std::to_string(result.status);
}

// The connection itself.

HelperConnection::HelperConnection()
    : HelperConnection(Dependencies{
          std::make_shared<SocketTransport>(HelperPolicy::socketPath(), expectedHelperPath()),
          std::make_shared<SystemdRegistry>(),
          {}}) {}

HelperConnection::HelperConnection(Dependencies dependencies) : deps_(std::move(dependencies)) {}

std::string HelperConnection::expectedHelperPath() {
    // The user controls their own environment, so naming another helper here grants nothing:
    // the peer must still be root.
    const std::string variable(helperPathVariable);
    // An empty variable counts as unset and the installed path is used.
    if (const char* path = std::getenv(variable.c_str()); path && *path)
        return path;
    return HelperPolicy::installedHelperPath();
}

std::string_view HelperConnection::caseName(State state) {
    switch (state) {
    case State::off:
        return "off";
    case State::on:
        return "on";
    case State::unavailable:
        return "unavailable";
    }
    // Reached only for a value outside the three enumerators.
    return "off";
}

HelperConnection::State HelperConnection::state() const {
    return deps_.registry ? deps_.registry->state() : State::unavailable;
}

std::pair<HelperConnection::State, std::optional<std::string>>
HelperConnection::registerHelper(bool /*openSettings*/) const {
    // The openSettings flag is ignored; without a registry the error is "no service manager" and
    // the state read below is unavailable.
    std::optional<std::string> error = deps_.registry
                                           ? deps_.registry->enable()
                                           : std::optional<std::string>("no service manager");
    // Whatever the switch answered, the state is read afresh.
    return {state(), std::move(error)};
}

std::optional<std::string> HelperConnection::unregister() const {
    if (!deps_.registry)
        return "no service manager";
    return deps_.registry->disable();
}

template <class T, class Request, class Decode>
T HelperConnection::call(const Request& request, double timeout, T fallback, Decode decode) const {
    // Without a transport or a channel, call returns the fallback and sends nothing.
    auto channel = deps_.transport ? deps_.transport->open() : nullptr;
    if (!channel)
        return fallback;

    std::promise<T> promise;
    auto future = promise.get_future();
    // Shared by both callbacks and this caller, so it outlives call when the worker answers after
    // a time-out.
    auto once = std::make_shared<Once<T>>(std::move(promise));
    channel->send(
        HelperProtocol::encodeRequest(HelperRequest{request}), timeout,
        [once, fallback, decode](std::string body) {
            auto value = decode(body);
            // A body that does not decode counts as no answer and gives the fallback.
            once->resume(value ? std::move(*value) : fallback);
        },
        [once, fallback] { once->resume(fallback); });

    const auto waitUpTo = [&future](double seconds) {
        return future.wait_for(toDuration(seconds)) == std::future_status::ready;
    };
    // deps_.wait, when set, decides how the waiting is done and receives waitUpTo together with
    // the timeout.
    const bool answered = deps_.wait ? deps_.wait(waitUpTo, timeout) : waitUpTo(timeout);
    if (!answered)
        once->resume(fallback);
    T value = future.get();
    // Wakes a worker still blocked on the socket once the answer is settled.
    channel->invalidate();
    return value;
}

std::optional<std::string> HelperConnection::version() const {
    using Answer = std::optional<std::string>;
    // Any failure or undecodable reply gives nullopt.
    return call<Answer>(VersionRequest{}, versionTimeout, std::nullopt,
                        [](std::string_view body) -> std::optional<Answer> {
                            auto reply = HelperProtocol::decodeVersionReply(body);
                            if (!reply.ok())
                                return std::nullopt;
                            return Answer(std::move(reply.value->version));
                        });
}

std::optional<std::string>
HelperConnection::scan(const std::vector<std::string>& mountPaths) const {
    // scan asks only while the helper is on; scanRaw skips that check.
    if (!isOn())
        return std::nullopt;
    return scanRaw(mountPaths);
}

std::optional<std::string>
HelperConnection::scanRaw(const std::vector<std::string>& mountPaths) const {
    using Answer = std::optional<std::string>;
    return call<Answer>(ScanRequest{mountPaths}, scanTimeout, std::nullopt,
                        [](std::string_view body) -> std::optional<Answer> {
                            auto reply = HelperProtocol::decodeScanReply(body);
                            if (!reply.ok())
                                return std::nullopt;
                            // A refusal is no answer, like a time-out.
                            if (reply.value->error)
                                return Answer();
                            return Answer(std::move(reply.value->output));
                        });
}

std::pair<bool, std::string> HelperConnection::setSpotlight(bool on,
                                                            const std::string& mountPath) const {
    using Answer = std::pair<bool, std::string>;
    return call<Answer>(SetSpotlightRequest{on, mountPath}, setSpotlightTimeout,
                        Answer(false, std::string(noAnswer)),
                        [](std::string_view body) -> std::optional<Answer> {
                            auto reply = HelperProtocol::decodeOkReply(body);
                            if (!reply.ok())
                                return std::nullopt;
                            return Answer(reply.value->ok, std::move(reply.value->message));
                        });
}

bool HelperConnection::terminate(const ProcessDetails& details, int32_t signal,
                                 const std::vector<std::string>& mountPaths) const {
    return call<bool>(
        TerminateRequest{details.pid, details.startTime, signal, mountPaths, details.startTicks},
        terminateTimeout, false, [](std::string_view body) -> std::optional<bool> {
            auto reply = HelperProtocol::decodeOkReply(body);
            if (!reply.ok())
                return std::nullopt;
            return reply.value->ok;
        });
}

} // namespace quorvel
