/*
 * Brings up udisks for a test by starting, in order, a udev stack with a loop-device rule, the
 * system bus, polkitd and udisksd, each only when a probe finds it absent, and stopping what it
 * started in reverse order when the stack goes. The bus is probed through its socket and the two
 * daemons through NameHasOwner on that bus, so the bus must answer before polkitd and udisksd are
 * checked. Rule files written by allowAsDesktopUser are kept in polkitRules_ and removed by the
 * destructor before any daemon stops.
 */
#include "tests/support/UdisksStack.h"

#include "Shared/Subprocess.h"

#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quorvel::test {

namespace {

constexpr const char* busSocket = "/run/dbus/system_bus_socket";
constexpr const char* busPidFile = "/run/dbus/pid";
constexpr const char* polkitd = "/usr/lib/polkit-1/polkitd";
constexpr const char* polkitRulesDir = "/etc/polkit-1/rules.d";

// Asks the bus daemon whether any process owns `name`, allowing 10 seconds; a failed dbus-send, a
// bus that does not answer or a reply without "boolean true" all count as not on the bus.
bool onBus(const std::string& name) {
    std::string out;
    const auto r =
        run({"/usr/bin/dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
            &out, 10);
    return r == 0 && out.find("boolean true") != std::string::npos;
}

bool udisksOnBus() {
    return onBus("org.freedesktop.UDisks2");
}

bool polkitOnBus() {
    return onBus("org.freedesktop.PolicyKit1");
}

// Starts a daemon without waiting for a ready line; callers judge it up by polling the bus or its
// socket instead.
std::unique_ptr<HeldProcess> daemon(const std::string& program, std::vector<std::string> args,
                                    std::string* why) {
    HeldProcess::Options o;
    o.program = program;
    o.args = std::move(args);
    o.waitForReady = false;
    return HeldProcess::spawn(o, why);
}

} // namespace

std::unique_ptr<UdisksStack> UdisksStack::start(std::string* why) {
    std::unique_ptr<UdisksStack> stack(new UdisksStack);
    if (!stack->bringUp(why))
        return nullptr; // the destructor has taken down what was started
    return stack;
}

bool UdisksStack::bringUp(std::string* why) {
    const auto fail = [&](const std::string& reason) {
        if (why)
            *why = reason;
        return false;
    };
    // Every program is checked before anything starts, so a missing one fails with no udevd or bus
    // to take down.
    for (const char* program :
         {"/usr/bin/dbus-daemon", polkitd, "/usr/libexec/udisks2/udisksd", udisksctl})
        if (::access(program, X_OK) != 0)
            return fail(std::string(program) + " is not installed");

    // udisks hides loop devices as system devices unless udev says otherwise.
    udev_ = UdevStack::start(why,
                             "SUBSYSTEM==\"block\", KERNEL==\"loop*\", ENV{UDISKS_SYSTEM}=\"0\"\n");
    if (!udev_)
        return false;

    // Only a bus that does not answer on its socket is started here; startedBus_ then tells the
    // destructor to remove the socket file that bus leaves.
    if (!socketAnswers(busSocket, SOCK_STREAM)) {
        std::error_code ec;
        fs::remove(busPidFile, ec); // stale, from a bus that is gone
        bus_ = daemon("/usr/bin/dbus-daemon", {"--system", "--nofork", "--nopidfile"}, why);
        startedBus_ = true;
        if (!bus_ || !waitFor(30, [] { return socketAnswers(busSocket, SOCK_STREAM); }))
            return fail("the system bus did not come up");
    }
    // Started here, not by the bus on the first question of udisks, so that it ends with the
    // stack.
    if (!polkitOnBus()) {
        polkitd_ = daemon(polkitd, {"--no-debug"}, why);
        if (!polkitd_ || !waitFor(30, polkitOnBus))
            return fail("polkitd did not come up");
    }
    if (!udisksOnBus()) {
        udisksd_ = daemon("/usr/libexec/udisks2/udisksd", {}, why);
        if (!udisksd_ || !waitFor(60, udisksOnBus))
            return fail("udisksd did not come up");
    }
    return true;
}

// settle() announces the devices to udevd again, so a loop device made after start() gets the rule
// that shows it to udisks; udisksctl info then succeeds once udisks knows the device, each try
// allowed 10 seconds.
bool UdisksStack::waitForDevice(const std::string& device, double seconds) const {
    udev_->settle();
    return waitFor(seconds, [&] {
        return Subprocess::runBlocking(udisksctl, {"info", "-b", device}, 10).status == 0;
    });
}

bool UdisksStack::allowAsDesktopUser(const std::string& user, uid_t uid, std::string* why) {
    const auto fail = [&](const std::string& reason) {
        if (why)
            *why = reason;
        return false;
    };
    // The udisks actions whose default for an active local session is "yes".
    const std::string rule = std::string(polkitRulesDir) + "/49-quorvel-test-" + user + ".rules";
    // Recorded before the file is written, so the destructor removes even a file whose write
    // failed.
    polkitRules_.push_back(rule);
    {
        std::ofstream out(rule);
        // substring(24) drops the 24 characters of "org.freedesktop.udisks2.", so
        // "org.freedesktop.udisks2.filesystem-mount" is looked up as "filesystem-mount" in the
        // list.
        out << "// Written by a Quorvel test; removed when the test ends.\n"
               "polkit.addRule(function(action, subject) {\n"
               "    var desktop = [\"filesystem-mount\", \"encrypted-unlock\", \"loop-setup\",\n"
               "                   \"power-off-drive\", \"eject-media\", \"modify-device\",\n"
               "                   \"rescan\", \"cancel-job\"];\n"
               "    if (subject.user == \""
            << user
            << "\" && action.id.indexOf(\"org.freedesktop.udisks2.\") == 0 &&\n"
               "        desktop.indexOf(action.id.substring(24)) >= 0)\n"
               "        return polkit.Result.YES;\n"
               "});\n";
        if (!out)
            return fail("cannot write " + rule);
    }
    ::chmod(rule.c_str(), 0644);
    // polkitd reloads its rules when the folder changes; a process of the user tells when.
    HeldProcess::Options o;
    // A process that stays alive for two minutes under `uid` gives pkcheck a subject of that user
    // to ask about.
    o.program = "/bin/sleep";
    o.args = {"120"};
    o.uid = uid;
    o.waitForReady = false;
    auto probe = HeldProcess::spawn(o, why);
    if (!probe)
        return false;
    // Polling gives polkitd time to notice the new file; pkcheck exits 0 only once polkit grants
    // filesystem-mount to the probe.
    const bool applied = waitFor(30, [&] {
        return Subprocess::runBlocking("/usr/bin/pkcheck",
                                       {"--action-id", "org.freedesktop.udisks2.filesystem-mount",
                                        "--process", std::to_string(probe->pid())},
                                       10)
                   .status == 0;
    });
    return applied || fail("polkit did not apply the rule for " + user);
}

UdisksStack::~UdisksStack() {
    std::error_code ec;
    for (const auto& rule : polkitRules_)
        fs::remove(rule, ec);
    // Stopped in the reverse of their start order, so udisksd goes while polkitd and the bus are
    // still there; null pointers, for daemons that were already running or never started, are
    // skipped.
    for (auto* process : {&udisksd_, &polkitd_, &bus_})
        if (*process) {
            (*process)->terminate();
            process->reset();
        }
    if (startedBus_)
        fs::remove(busSocket, ec); // the bus leaves its socket behind
    udev_.reset();                 // last: it holds the lock
}

} // namespace quorvel::test
