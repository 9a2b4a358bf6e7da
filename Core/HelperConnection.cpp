#include "Core/HelperConnection.h"

#include "Shared/HelperPolicy.h"
#include "Shared/HelperProtocol.h"
#include "Shared/ProcessFacts.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#ifndef QUORVEL_SYSTEMD_UNIT_DIR
#define QUORVEL_SYSTEMD_UNIT_DIR "/usr/lib/systemd/system"
#endif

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
            taken.swap(promise_);
        }
        if (taken)
            taken->set_value(std::move(value));
    }

private:
    std::mutex mutex_;
    std::optional<std::promise<T>> promise_;
};

std::chrono::nanoseconds toDuration(double seconds) {
    if (!(seconds > 0))
        return std::chrono::nanoseconds(0);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::min(seconds, 1e6)));
}

std::string trim(std::string_view text) {
    const auto* blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

bool isExecutable(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A user may not read where a root process's /proc/<pid>/exe points. For a root peer the program
// is then taken from its command line (which only the root process itself could have changed);
// the file rules still apply to that file.
void completeRootPeer(HelperPolicy::PeerFacts& peer, const std::string& procRoot) {
    if (peer.uid != 0 || peer.exePath)
        return;
    const auto cmdline =
        ProcessFacts::readFile(procRoot + "/" + std::to_string(peer.pid) + "/cmdline");
    if (!cmdline)
        return;
    const std::string program = cmdline->substr(0, cmdline->find('\0'));
    struct stat st {};
    if (!program.starts_with("/") || ::stat(program.c_str(), &st) != 0)
        return;
    peer.exePath = program;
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
        invalidate();
        if (worker_.joinable())
            worker_.join();
    }

    void send(std::string request, double timeout, std::function<void(std::string)> onReply,
              std::function<void()> onError) override {
        worker_ = std::thread([this, request = std::move(request), timeout,
                               onReply = std::move(onReply), onError = std::move(onError)] {
            if (auto body = exchange(request, timeout))
                onReply(std::move(*body));
            else
                onError();
        });
    }

    void invalidate() override {
        std::lock_guard lock(mutex_);
        invalidated_ = true;
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR); // wakes the worker's poll
    }

private:
    std::optional<std::string> exchange(const std::string& request, double timeout) {
        const int fd = HelperProtocol::connectTo(socketPath_, std::min(timeout, 5.0));
        if (fd < 0)
            return std::nullopt;
        {
            std::lock_guard lock(mutex_);
            if (invalidated_) {
                ::close(fd);
                return std::nullopt;
            }
            fd_ = fd;
        }
        std::optional<std::string> body;
        auto peer = HelperPolicy::peerFacts(fd, procRoot_);
        if (peer)
            completeRootPeer(*peer, procRoot_);
        if (peer && HelperPolicy::checkHelper(*peer, helperPath_).ok &&
            HelperProtocol::writeFrame(fd, request, timeout).ok) {
            auto reply = HelperProtocol::readFrame(fd, HelperProtocol::maxReplyBytes, timeout);
            body = std::move(reply.body);
        }
        std::lock_guard lock(mutex_);
        ::close(fd_);
        fd_ = -1;
        return body;
    }

    std::string socketPath_, helperPath_, procRoot_;
    std::mutex mutex_;
    int fd_ = -1;
    bool invalidated_ = false;
    std::thread worker_;
};

} // namespace

// MARK: transport

HelperConnection::SocketTransport::SocketTransport(std::string socketPath,
                                                   std::string expectedHelperPath,
                                                   std::string procRoot)
    : socketPath_(std::move(socketPath)), helperPath_(std::move(expectedHelperPath)),
      procRoot_(std::move(procRoot)) {}

std::shared_ptr<HelperConnection::Channel> HelperConnection::SocketTransport::open() {
    return std::make_shared<SocketChannel>(socketPath_, helperPath_, procRoot_);
}

// MARK: systemd

HelperConnection::SystemdRegistry::SystemdRegistry() : SystemdRegistry(Config{}) {}

HelperConnection::SystemdRegistry::SystemdRegistry(Config config) : config_(std::move(config)) {
    if (config_.shippedUnitPath.empty())
        config_.shippedUnitPath =
            std::string(QUORVEL_SYSTEMD_UNIT_DIR) + "/" + std::string(HelperPolicy::socketUnit);
}

HelperConnection::State HelperConnection::SystemdRegistry::state() const {
    if (!exists(config_.systemdRuntimeDir) || !isExecutable(config_.systemctlPath))
        return State::unavailable;
    const std::string unit(HelperPolicy::socketUnit);
    const auto enabled = config_.run(config_.systemctlPath, {"is-enabled", unit}, queryTimeout);
    const auto answer = trim(enabled.stdout);
    if (answer == "enabled" || answer == "enabled-runtime") {
        const auto active = config_.run(config_.systemctlPath, {"is-active", unit}, queryTimeout);
        return trim(active.stdout) == "active" ? State::on : State::off;
    }
    // Older systemctl prints nothing on standard output for an unknown unit, newer "not-found".
    if (answer.empty() || answer == "not-found")
        return exists(config_.shippedUnitPath) ? State::off : State::unavailable;
    return State::off; // disabled, static, masked, linked, ...
}

std::optional<std::string> HelperConnection::SystemdRegistry::enable() {
    return switchTo("enable");
}

std::optional<std::string> HelperConnection::SystemdRegistry::disable() {
    return switchTo("disable");
}

std::optional<std::string> HelperConnection::SystemdRegistry::switchTo(const std::string& verb) {
    const auto result =
        config_.run(config_.pkexecPath,
                    {config_.systemctlPath, verb, "--now", std::string(HelperPolicy::socketUnit)},
                    switchTimeout);
    if (result.status == 0 && !result.timedOut)
        return std::nullopt;
    auto text = trim(result.combined());
    if (!text.empty())
        return text;
    if (result.timedOut)
        return config_.pkexecPath + " did not finish in time";
    if (result.status < 0)
        return config_.pkexecPath + " could not be started";
    return config_.pkexecPath + " ended with status " + std::to_string(result.status);
}

// MARK: connection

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
    if (const char* path = std::getenv(variable.c_str()); path && *path)
        return path;
    return HelperPolicy::installedHelperPath();
}

std::string_view HelperConnection::caseName(State state) {
    switch (state) {
    case State::off:
        return "off";
    case State::needsApproval:
        return "needsApproval";
    case State::on:
        return "on";
    case State::unavailable:
        return "unavailable";
    }
    return "off";
}

HelperConnection::State HelperConnection::state() const {
    return deps_.registry ? deps_.registry->state() : State::unavailable;
}

std::pair<HelperConnection::State, std::optional<std::string>>
HelperConnection::registerHelper(bool /*openSettings*/) const {
    std::optional<std::string> error = deps_.registry
                                           ? deps_.registry->enable()
                                           : std::optional<std::string>("no service manager");
    // Whatever the switch answered, the state is read afresh. needsApproval never occurs here,
    // so there is never a settings pane to open.
    return {state(), std::move(error)};
}

std::optional<std::string> HelperConnection::unregister() const {
    if (!deps_.registry)
        return "no service manager";
    return deps_.registry->disable();
}

template <class T, class Request, class Decode>
T HelperConnection::call(const Request& request, double timeout, T fallback, Decode decode) const {
    auto channel = deps_.transport ? deps_.transport->open() : nullptr;
    if (!channel)
        return fallback;

    std::promise<T> promise;
    auto future = promise.get_future();
    auto once = std::make_shared<Once<T>>(std::move(promise));
    channel->send(
        HelperProtocol::encodeRequest(HelperRequest{request}), timeout,
        [once, fallback, decode](std::string body) {
            auto value = decode(body);
            once->resume(value ? std::move(*value) : fallback);
        },
        [once, fallback] { once->resume(fallback); });

    const auto waitUpTo = [&future](double seconds) {
        return future.wait_for(toDuration(seconds)) == std::future_status::ready;
    };
    const bool answered = deps_.wait ? deps_.wait(waitUpTo, timeout) : waitUpTo(timeout);
    if (!answered)
        once->resume(fallback);
    T value = future.get();
    channel->invalidate();
    return value;
}

std::optional<std::string> HelperConnection::version() const {
    using Answer = std::optional<std::string>;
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
    return call<bool>(TerminateRequest{details.pid, details.startTime, signal, mountPaths},
                      terminateTimeout, false, [](std::string_view body) -> std::optional<bool> {
                          auto reply = HelperProtocol::decodeOkReply(body);
                          if (!reply.ok())
                              return std::nullopt;
                          return reply.value->ok;
                      });
}

} // namespace quorvel
