#pragma once

// udevd for tests on machines where it does not run (PID 1 here is no systemd): started only
// where missing, with the block devices announced to it, and stopped again by the destructor,
// which also removes every record the test's udevd wrote (its database, links, tags and watches
// under /run/udev), so that no later run reads a record of a device that is gone. One stack at a
// time on a machine: start() waits for any other test process's stack to end.

#include "Shared/UniqueFd.h"
#include "tests/support/TestSupport.h"

#include <map>
#include <memory>
#include <string>
#include <sys/types.h>

namespace quorvel::test {

class UdevStack {
public:
    // nullptr (and the reason in *why) when udevd cannot be brought up. `rules`, when given, is
    // installed as a rules file for as long as the stack lives.
    static std::unique_ptr<UdevStack> start(std::string* why = nullptr,
                                            const std::string& rules = {});
    ~UdevStack();
    UdevStack(const UdevStack&) = delete;
    UdevStack& operator=(const UdevStack&) = delete;

    // Announces the block devices to udevd again (`action` "add" or "change") and waits until it
    // has handled them.
    void settle(const std::string& action = "change") const;
    // Stops the udevd this stack started, as a daemon that ends leaves its records behind; they
    // are removed only when the stack goes. False when the stack started none.
    bool stopDaemon();

    static constexpr const char* udevd = "/lib/systemd/systemd-udevd";
    static constexpr const char* udevadm = "/usr/bin/udevadm";
    static constexpr const char* runDir = "/run/udev";

private:
    UdevStack() = default;
    bool bringUp(std::string* why, const std::string& rules);
    void removeOwnRecords();

    struct FileId {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const FileId&) const = default;
    };

    UniqueFd lockFd_;
    bool hadRunDir_ = true;
    bool startedUdevd_ = false;
    std::string ruleFile_;
    std::map<std::string, FileId> before_; // what lay under /run/udev before our udevd ran
    std::unique_ptr<HeldProcess> daemon_;
};

} // namespace quorvel::test
