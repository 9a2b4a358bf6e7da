#include "tests/support/UdisksStack.h"

#include "Shared/Subprocess.h"

#include <filesystem>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quorvel::test {

namespace {

constexpr const char* busSocket = "/run/dbus/system_bus_socket";
constexpr const char* busPidFile = "/run/dbus/pid";

bool udisksOnBus() {
    std::string out;
    const auto r = run({"/usr/bin/dbus-send", "--system", "--print-reply",
                        "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.UDisks2"},
                       &out, 10);
    return r == 0 && out.find("boolean true") != std::string::npos;
}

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
    for (const char* program : {"/usr/bin/dbus-daemon", "/usr/libexec/udisks2/udisksd", udisksctl})
        if (::access(program, X_OK) != 0)
            return fail(std::string(program) + " is not installed");

    // udisks hides loop devices as system devices unless udev says otherwise.
    udev_ = UdevStack::start(why,
                             "SUBSYSTEM==\"block\", KERNEL==\"loop*\", ENV{UDISKS_SYSTEM}=\"0\"\n");
    if (!udev_)
        return false;

    if (!socketAnswers(busSocket, SOCK_STREAM)) {
        std::error_code ec;
        fs::remove(busPidFile, ec); // stale, from a bus that is gone
        bus_ = daemon("/usr/bin/dbus-daemon", {"--system", "--nofork", "--nopidfile"}, why);
        startedBus_ = true;
        if (!bus_ || !waitFor(30, [] { return socketAnswers(busSocket, SOCK_STREAM); }))
            return fail("the system bus did not come up");
    }
    if (!udisksOnBus()) {
        udisksd_ = daemon("/usr/libexec/udisks2/udisksd", {}, why);
        if (!udisksd_ || !waitFor(60, udisksOnBus))
            return fail("udisksd did not come up");
    }
    return true;
}

bool UdisksStack::waitForDevice(const std::string& device, double seconds) const {
    udev_->settle();
    return waitFor(seconds, [&] {
        return Subprocess::runBlocking(udisksctl, {"info", "-b", device}, 10).status == 0;
    });
}

UdisksStack::~UdisksStack() {
    for (auto* process : {&udisksd_, &bus_})
        if (*process) {
            (*process)->terminate();
            process->reset();
        }
    std::error_code ec;
    if (startedBus_)
        fs::remove(busSocket, ec); // the bus leaves its socket behind
    udev_.reset();                 // last: it holds the lock
}

} // namespace quorvel::test
