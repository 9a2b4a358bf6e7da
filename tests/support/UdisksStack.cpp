#include "tests/support/UdisksStack.h"

#include "Shared/Subprocess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quorvel::test {

namespace {

// Stacks of concurrent test processes take turns on an advisory lock of a file that is always
// there, so nothing is left behind.
constexpr const char* lockPath = "/usr/libexec/udisks2/udisksd";
constexpr const char* udevDir = "/run/udev";
constexpr const char* udevControl = "/run/udev/control";
constexpr const char* busSocket = "/run/dbus/system_bus_socket";
constexpr const char* busPidFile = "/run/dbus/pid";
constexpr const char* udevadm = "/usr/bin/udevadm";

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

// SIGTERM first, so the daemon cleans up after itself; the HeldProcess kills what is left.
void stop(std::unique_ptr<HeldProcess>& process) {
    if (!process)
        return;
    if (process->alive()) {
        ::kill(process->pid(), SIGTERM);
        process->waitGone(10);
    }
    process.reset();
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
    for (const char* program : {"/lib/systemd/systemd-udevd", udevadm, "/usr/bin/dbus-daemon",
                                "/usr/libexec/udisks2/udisksd", udisksctl})
        if (::access(program, X_OK) != 0)
            return fail(std::string(program) + " is not installed");

    lockFd_ = ::open(lockPath, O_RDONLY | O_CLOEXEC);
    if (lockFd_ < 0)
        return fail(std::string("lock: ") + std::strerror(errno));
    if (!waitFor(300, [&] { return ::flock(lockFd_, LOCK_EX | LOCK_NB) == 0; }))
        return fail("another test's udisks stack stayed up");

    // udisks hides loop devices as system devices unless udev says otherwise.
    hadUdevDir_ = fs::exists(udevDir);
    std::error_code ec;
    fs::create_directories(std::string(udevDir) + "/rules.d", ec);
    ruleFile_ = std::string(udevDir) + "/rules.d/99-quorvel-test-loop.rules";
    std::ofstream(ruleFile_) << "SUBSYSTEM==\"block\", KERNEL==\"loop*\", "
                                "ENV{UDISKS_SYSTEM}=\"0\"\n";

    if (socketAnswers(udevControl, SOCK_SEQPACKET)) {
        run({udevadm, "control", "--reload"});
    } else {
        udevd_ = daemon("/lib/systemd/systemd-udevd", {}, why);
        startedUdevd_ = true;
        if (!udevd_ || !waitFor(30, [] { return socketAnswers(udevControl, SOCK_SEQPACKET); }))
            return fail("udevd did not come up");
    }
    run({udevadm, "trigger", "--subsystem-match=block", "--action=add"});
    run({udevadm, "settle", "--timeout=60"}, nullptr, 90);

    if (!socketAnswers(busSocket, SOCK_STREAM)) {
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
    run({udevadm, "trigger", "--subsystem-match=block", "--action=change"});
    run({udevadm, "settle", "--timeout=60"}, nullptr, 90);
    return waitFor(seconds, [&] {
        return Subprocess::runBlocking(udisksctl, {"info", "-b", device}, 10).status == 0;
    });
}

UdisksStack::~UdisksStack() {
    stop(udisksd_);
    stop(bus_);
    stop(udevd_);
    std::error_code ec;
    if (startedBus_)
        fs::remove(busSocket, ec); // the bus leaves its socket behind
    if (!ruleFile_.empty()) {
        fs::remove(ruleFile_, ec);
        if (!hadUdevDir_)
            fs::remove_all(udevDir, ec);
        else if (!startedUdevd_)
            run({udevadm, "control", "--reload"});
    }
    if (lockFd_ >= 0)
        ::close(lockFd_); // releases the lock
}

} // namespace quorvel::test
