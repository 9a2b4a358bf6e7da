/*
 * Starts a private dbus-daemon on a configuration written into a fresh TempDir and hands back the
 * bus only once the daemon has printed its address. The steps run in order: write the
 * configuration, hand the folder to the optional user, spawn the daemon as that user, then read
 * its first output line. Any failure returns nullptr, and the partly built bus, with its folder,
 * is destroyed.
 */
#include "tests/support/SessionBus.h"

#include "tests/support/TestSupport.h"

#include <fstream>
#include <unistd.h>

namespace quorvel::test {

std::unique_ptr<SessionBus> SessionBus::start(std::string* why, std::optional<uid_t> uid) {
    std::unique_ptr<SessionBus> bus(new SessionBus);
    bus->dir_ = std::make_unique<TempDir>();
    const std::string& dir = bus->dir_->path();
    // The socket "bus" sits in the same folder; the policy lets every client send anywhere, own
    // any name and eavesdrop.
    const std::string config = dir + "/bus.conf";
    std::ofstream(config) << "<busconfig>\n"
                          << "  <type>session</type>\n"
                          << "  <listen>unix:path=" << dir << "/bus</listen>\n"
                          << "  <policy context=\"default\">\n"
                          << "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                          << "    <allow eavesdrop=\"true\"/>\n"
                          << "    <allow own=\"*\"/>\n"
                          << "  </policy>\n"
                          << "</busconfig>\n";
    // Only the owner changes (group -1 keeps it), so the daemon running as that user can create
    // its socket in the folder.
    if (uid && ::chown(dir.c_str(), *uid, static_cast<gid_t>(-1)) != 0) {
        if (why)
            *why = "cannot hand " + dir + " to user " + std::to_string(*uid);
        return nullptr;
    }
    HeldProcess::Options o;
    o.program = "/usr/bin/dbus-daemon";
    o.args = {"--config-file=" + config, "--nofork", "--nopidfile", "--print-address"};
    o.uid = uid;
    // Readiness is judged by the address line below instead.
    o.waitForReady = false;
    bus->daemon_ = HeldProcess::spawn(o, why);
    if (!bus->daemon_)
        return nullptr;
    const auto address = bus->daemon_->readLine(30);
    // A missing or empty first line counts as a failed start.
    if (!address || address->empty()) {
        if (why)
            *why = "dbus-daemon printed no address";
        return nullptr;
    }
    bus->address_ = *address;
    return bus;
}

SessionBus::~SessionBus() {
    // The daemon is stopped first, before the temporary folder member is destroyed.
    daemon_.reset();
}

} // namespace quorvel::test
