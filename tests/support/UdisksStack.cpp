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
#include <sys/stat.h>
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

bool socketAnswers(const char* path, int type) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

constexpr const char* polkitd = "/usr/lib/polkit-1/polkitd";
constexpr const char* polkitRulesDir = "/etc/polkit-1/rules.d";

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
                                polkitd, "/usr/libexec/udisks2/udisksd", udisksctl})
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

bool UdisksStack::waitForDevice(const std::string& device, double seconds) const {
    run({udevadm, "trigger", "--subsystem-match=block", "--action=change"});
    run({udevadm, "settle", "--timeout=60"}, nullptr, 90);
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
    polkitRules_.push_back(rule);
    {
        std::ofstream out(rule);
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
    o.program = "/bin/sleep";
    o.args = {"120"};
    o.uid = uid;
    o.waitForReady = false;
    auto probe = HeldProcess::spawn(o, why);
    if (!probe)
        return false;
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
    std::error_code removed;
    for (const auto& rule : polkitRules_)
        fs::remove(rule, removed);
    stop(udisksd_);
    stop(polkitd_);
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
