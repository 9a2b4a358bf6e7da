#include "tests/ui/app/SessionBus.h"

#include "tests/support/TestSupport.h"

#include <filesystem>
#include <fstream>

namespace quorvel::test {

std::unique_ptr<SessionBus> SessionBus::start(std::string* why) {
    std::unique_ptr<SessionBus> bus(new SessionBus);
    bus->dir_ = std::make_unique<TempDir>();
    const std::string socket = bus->dir_->path() + "/bus";
    bus->address_ = "unix:path=" + socket;
    bus->daemon_ = HeldProcess::spawn({"/usr/bin/dbus-daemon",
                                       {"--session", "--nofork", "--address=" + bus->address_},
                                       std::nullopt,
                                       false},
                                      why);
    if (!bus->daemon_)
        return nullptr;
    if (!waitFor(10, [&] { return std::filesystem::exists(socket); })) {
        if (why)
            *why = "dbus-daemon did not open " + socket;
        return nullptr;
    }
    return bus;
}

SessionBus::~SessionBus() {
    daemon_.reset();
}

} // namespace quorvel::test
