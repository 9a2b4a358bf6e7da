/*
 * Runs a private dbus-daemon for one test. start writes a config into a fresh temporary folder.
 * The config makes the daemon listen on a Unix socket in that folder and lets any client own any
 * name and eavesdrop. It then spawns the daemon with that file and hands the bus out only once the
 * socket file exists, so clients never connect too early. The destructor stops the daemon
 * explicitly before the members go; dir_, declared first, is destroyed last.
 */
#include "tests/ui/app/SessionBus.h"

#include "tests/support/TestSupport.h"

#include <filesystem>
#include <fstream>

namespace quorvel::test {

std::unique_ptr<SessionBus> SessionBus::start(std::string* why) {
    // The constructor is private, so std::make_unique cannot reach it; new inside this member
    // function can.
    std::unique_ptr<SessionBus> bus(new SessionBus);
    bus->dir_ = std::make_unique<TempDir>();
    const std::string socket = bus->dir_->path() + "/bus";
    bus->address_ = "unix:path=" + socket;
    // No service folders: nothing installed on the machine (dunst, a portal) may be started on
    // demand and answer in place of the test's own services.
    const std::string config = bus->dir_->path() + "/bus.conf";
    std::ofstream(config) << "<busconfig>\n"
                          << "  <type>session</type>\n"
                          << "  <listen>" << bus->address_ << "</listen>\n"
                          << "  <policy context=\"default\">\n"
                          << "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                          << "    <allow eavesdrop=\"true\"/>\n"
                          << "    <allow own=\"*\"/>\n"
                          << "  </policy>\n"
                          << "</busconfig>\n";
    // --nofork keeps the daemon as the spawned process itself, so the held process is the one that
    // serves the bus.
    bus->daemon_ = HeldProcess::spawn(
        {"/usr/bin/dbus-daemon", {"--config-file=" + config, "--nofork"}, std::nullopt, false},
        why);
    if (!bus->daemon_)
        return nullptr;
    // Spawning returns before the daemon has bound its socket, so this polls for the socket file
    // with a limit of 10. On failure, returning nullptr destroys bus, which stops the daemon and
    // drops the folder.
    if (!waitFor(10, [&] { return std::filesystem::exists(socket); })) {
        if (why)
            *why = "dbus-daemon did not open " + socket;
        return nullptr;
    }
    return bus;
}

SessionBus::~SessionBus() {
    // Stops the daemon before the temporary folder holding its socket and config is removed.
    daemon_.reset();
}

} // namespace quorvel::test
