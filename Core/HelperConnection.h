#pragma once

#include "Shared/Holder.h"
#include "Shared/Subprocess.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// The app's side of the link to the root helper: whether systemd knows and runs it, switching it
// on and off, and the requests it serves. Every request opens its own connection and answers the
// first of reply, connection error and time-out; without a reply it answers a fixed fallback, so
// no request fails or waits longer than its time-out. Blocking; run requests on a worker thread.
// Holds no state between calls: the registration state is read afresh every time.
class HelperConnection {
public:
    enum class State { off, on, unavailable };

    static constexpr double versionTimeout = 10.0;
    static constexpr double scanTimeout = 25.0;
    static constexpr double setSpotlightTimeout = 35.0;
    static constexpr double terminateTimeout = 25.0;
    static constexpr std::string_view noAnswer = "The helper didn't answer.";
    // Names the helper program the app accepts at the other end, in place of the installed one.
    static constexpr std::string_view helperPathVariable = "QUORVEL_HELPER_PATH";

    // One connection, used for one request.
    class Channel {
    public:
        virtual ~Channel() = default;
        // Sends one encoded request. Calls onReply with the reply body or onError, from any
        // thread, possibly after the caller stopped waiting; `timeout` bounds the whole exchange.
        virtual void send(std::string request, double timeout,
                          std::function<void(std::string)> onReply,
                          std::function<void()> onError) = 0;
        // Drops the connection; a reply still on its way is not read.
        virtual void invalidate() = 0;
    };

    class Transport {
    public:
        virtual ~Transport() = default;
        // A new connection; none when one cannot even be started.
        virtual std::shared_ptr<Channel> open() = 0;
    };

    // The Unix socket to the helper. The peer must be uid 0 running the expected helper program.
    class SocketTransport final : public Transport {
    public:
        SocketTransport(std::string socketPath, std::string expectedHelperPath,
                        std::string procRoot = "/proc");
        std::shared_ptr<Channel> open() override;

    private:
        std::string socketPath_, helperPath_, procRoot_;
    };

    // Whether the service manager knows, enables and runs the helper, and switching it.
    class Registry {
    public:
        virtual ~Registry() = default;
        virtual State state() const = 0;
        // Enables and starts (or disables and stops) the helper; the error text on failure.
        virtual std::optional<std::string> enable() = 0;
        virtual std::optional<std::string> disable() = 0;
    };

    // systemd: the socket unit is asked about with systemctl; switching goes through pkexec so
    // the user authenticates as an administrator.
    class SystemdRegistry final : public Registry {
    public:
        using Runner = std::function<Subprocess::Result(
            const std::string& path, const std::vector<std::string>& arguments, double timeout)>;
        struct Config {
            std::string systemctlPath = "/usr/bin/systemctl";
            std::string pkexecPath = "/usr/bin/pkexec";
            // Exists exactly when systemd runs the system (the test sd_booted makes).
            std::string systemdRuntimeDir = "/run/systemd/system";
            // The socket unit as the installation ships it.
            std::string shippedUnitPath;
            Runner run = Subprocess::runBlocking;
        };
        static constexpr double queryTimeout = 10.0;
        // pkexec waits while the user types a password.
        static constexpr double switchTimeout = 300.0;

        SystemdRegistry();
        explicit SystemdRegistry(Config config);
        State state() const override;
        std::optional<std::string> enable() override;
        std::optional<std::string> disable() override;

    private:
        // The state, and for `unavailable` the reason (no systemd, or the units not installed).
        std::pair<State, std::string> probe() const;
        std::optional<std::string> switchTo(const std::string& verb);
        Config config_;
    };

    // Waits for a pending answer. Given a function that waits up to some seconds and tells
    // whether the answer has come, and the request's time-out: answers whether it came in time.
    using Waiter =
        std::function<bool(const std::function<bool(double seconds)>& waitUpTo, double timeout)>;

    struct Dependencies {
        std::shared_ptr<Transport> transport;
        std::shared_ptr<Registry> registry;
        Waiter wait; // empty: wait the full time-out
    };

    // The system's helper: the socket of HelperPolicy, the installed helper program (or the one
    // the environment names) and systemd.
    HelperConnection();
    explicit HelperConnection(Dependencies dependencies);

    static std::string expectedHelperPath();
    static std::string_view caseName(State state);

    State state() const;
    bool isOn() const { return state() == State::on; }
    // `register` of the app: enable and start the helper, then read the state afresh. A failed
    // registration may still come back with `on`. systemd asks for no approval beyond pkexec's
    // password, so `openSettings` has nothing to open.
    std::pair<State, std::optional<std::string>> registerHelper(bool openSettings) const;
    // Disable and stop the helper; the error text on failure.
    std::optional<std::string> unregister() const;

    std::optional<std::string> version() const;
    // Raw lsof field output of a root scan; asks only while the state is `on`.
    std::optional<std::string> scan(const std::vector<std::string>& mountPaths) const;
    // The same, whatever the state says.
    std::optional<std::string> scanRaw(const std::vector<std::string>& mountPaths) const;
    std::pair<bool, std::string> setSpotlight(bool on, const std::string& mountPath) const;
    // The helper's flag; its reason is dropped.
    bool terminate(const ProcessDetails& details, int32_t signal,
                   const std::vector<std::string>& mountPaths) const;

private:
    template <class T, class Request, class Decode>
    T call(const Request& request, double timeout, T fallback, Decode decode) const;

    Dependencies deps_;
};

} // namespace quorvel
