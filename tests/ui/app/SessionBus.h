#pragma once

#include <memory>
#include <string>

namespace quorvel::test {

class HeldProcess;
class TempDir;

// A private D-Bus session bus (dbus-daemon --session) on a socket in a temporary folder; stopped
// by the destructor.
class SessionBus {
public:
    static std::unique_ptr<SessionBus> start(std::string* why = nullptr);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    const std::string& address() const { return address_; } // unix:path=...

private:
    SessionBus() = default;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<HeldProcess> daemon_;
    std::string address_;
};

} // namespace quorvel::test
