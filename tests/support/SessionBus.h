#pragma once

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace quorvel::test {

class HeldProcess;
class TempDir;

// A private D-Bus session bus on a socket in a temporary folder, optionally run as another user
// (a session bus admits its owner only); stopped by the destructor. Its configuration names no
// service folders, so nothing installed on the machine (dunst, a portal) is started on demand and
// answers in place of the test's own services.
class SessionBus {
public:
    // nullptr (and the reason in *why) when the bus does not come up. It is returned only once
    // the daemon listens: its address comes from --print-address, which dbus-daemon writes after
    // the socket is ready, not from the socket file, which exists before it accepts connections.
    static std::unique_ptr<SessionBus> start(std::string* why = nullptr,
                                             std::optional<uid_t> uid = std::nullopt);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    const std::string& address() const { return address_; } // unix:path=...,guid=...

private:
    SessionBus() = default;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<HeldProcess> daemon_;
    std::string address_;
};

} // namespace quorvel::test
