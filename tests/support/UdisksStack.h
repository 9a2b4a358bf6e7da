#pragma once

// udisks for tests on machines where it does not run: udevd, a system bus, polkitd and udisksd,
// started only where missing and stopped again (with everything written for them) by the
// destructor. One stack at a time on a machine: start() waits for any other test process's stack
// to end.

#include "tests/support/TestSupport.h"
#include "tests/support/UdevStack.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvel::test {

class UdisksStack {
public:
    // nullptr (and the reason in *why) when udisks cannot be brought up.
    static std::unique_ptr<UdisksStack> start(std::string* why = nullptr);
    ~UdisksStack();
    UdisksStack(const UdisksStack&) = delete;
    UdisksStack& operator=(const UdisksStack&) = delete;

    // Announces block devices made since start() to udev and waits until udisks knows `device`
    // ("/dev/loop3").
    bool waitForDevice(const std::string& device, double seconds = 30) const;

    // Lets `user` do in udisks what polkit's defaults allow the user of an active local desktop
    // session (mount, set up loop devices, power off drives) through a rule file that the
    // destructor removes: here no login manager makes sessions. Waits until polkit applies it.
    bool allowAsDesktopUser(const std::string& user, uid_t uid, std::string* why = nullptr);

    static constexpr const char* udisksctl = "/usr/bin/udisksctl";

private:
    UdisksStack() = default;
    bool bringUp(std::string* why);

    bool startedBus_ = false;
    std::vector<std::string> polkitRules_;
    std::unique_ptr<UdevStack> udev_;
    std::unique_ptr<HeldProcess> bus_, polkitd_, udisksd_;
};

} // namespace quorvel::test
