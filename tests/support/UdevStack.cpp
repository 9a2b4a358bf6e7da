#include "tests/support/UdevStack.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace quorvel::test {

namespace {

constexpr const char* control = "/run/udev/control";
// What udevd writes while it runs: its database and the links, tags and watches beside it.
constexpr const char* written[] = {"data", "links", "tags", "watch"};

// Those folders and everything in them, each folder before what it holds.
std::vector<fs::path> ownPaths() {
    std::vector<fs::path> paths;
    std::error_code ec;
    for (const char* folder : written) {
        const fs::path top = fs::path(UdevStack::runDir) / folder;
        if (!fs::exists(top, ec))
            continue;
        paths.push_back(top);
        for (const auto& item : fs::recursive_directory_iterator(top, ec))
            paths.push_back(item.path());
    }
    return paths;
}

} // namespace

std::unique_ptr<UdevStack> UdevStack::start(std::string* why, const std::string& rules) {
    std::unique_ptr<UdevStack> stack(new UdevStack);
    if (!stack->bringUp(why, rules))
        return nullptr; // the destructor has taken down what was started
    return stack;
}

bool UdevStack::bringUp(std::string* why, const std::string& rules) {
    const auto fail = [&](const std::string& reason) {
        if (why)
            *why = reason;
        return false;
    };
    for (const char* program : {udevd, udevadm})
        if (::access(program, X_OK) != 0)
            return fail(std::string(program) + " is not installed");

    // Stacks of concurrent test processes take turns on an advisory lock of a file that is always
    // there, so nothing is left behind.
    lockFd_.reset(::open(udevd, O_RDONLY | O_CLOEXEC));
    if (!lockFd_)
        return fail(std::string("lock: ") + std::strerror(errno));
    if (!waitFor(300, [&] { return ::flock(lockFd_.get(), LOCK_EX | LOCK_NB) == 0; }))
        return fail("another test's udev stack stayed up");

    hadRunDir_ = fs::exists(runDir);
    std::error_code ec;
    if (!rules.empty()) {
        fs::create_directories(std::string(runDir) + "/rules.d", ec);
        ruleFile_ = std::string(runDir) + "/rules.d/99-quorvel-test.rules";
        std::ofstream(ruleFile_) << rules;
    }

    if (socketAnswers(control, SOCK_SEQPACKET)) {
        if (!ruleFile_.empty())
            run({udevadm, "control", "--reload"});
    } else {
        // Whatever lies there now is of an earlier daemon; what appears from here on is ours.
        for (const auto& path : ownPaths()) {
            struct stat info {};
            if (::lstat(path.c_str(), &info) == 0)
                before_[path.string()] = {info.st_dev, info.st_ino};
        }
        HeldProcess::Options o;
        o.program = udevd;
        o.waitForReady = false;
        daemon_ = HeldProcess::spawn(o, why);
        startedUdevd_ = true;
        if (!daemon_ || !waitFor(30, [] { return socketAnswers(control, SOCK_SEQPACKET); }))
            return fail("udevd did not come up");
    }
    settle("add");
    return true;
}

void UdevStack::settle(const std::string& action) const {
    run({udevadm, "trigger", "--subsystem-match=block", "--action=" + action});
    run({udevadm, "settle", "--timeout=60"}, nullptr, 90);
}

bool UdevStack::stopDaemon() {
    if (!daemon_)
        return false;
    daemon_->terminate();
    daemon_.reset();
    return true;
}

void UdevStack::removeOwnRecords() {
    std::error_code ec;
    // Deepest first, so a folder is looked at once what it held is gone.
    const auto items = ownPaths();
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        struct stat info {};
        if (::lstat(it->c_str(), &info) != 0)
            continue;
        const auto known = before_.find(it->string());
        if (known != before_.end() && known->second == FileId{info.st_dev, info.st_ino})
            continue;
        fs::remove(*it, ec); // a folder only when empty: it may hold what was there before
    }
    // The daemon leaves its control socket behind, which says "udevd is here" to whoever looks.
    fs::remove(control, ec);
}

UdevStack::~UdevStack() {
    stopDaemon();
    std::error_code ec;
    if (!ruleFile_.empty())
        fs::remove(ruleFile_, ec);
    if (startedUdevd_)
        removeOwnRecords();
    else if (!ruleFile_.empty())
        run({udevadm, "control", "--reload"});
    if (!hadRunDir_)
        fs::remove_all(runDir, ec);
    lockFd_.reset(); // releases the lock
}

} // namespace quorvel::test
