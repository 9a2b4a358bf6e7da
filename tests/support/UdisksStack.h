#pragma once

// udisks for tests on machines where it does not run: udevd, a system bus and udisksd, started
// only where missing and stopped again (with everything written for them) by the destructor.
// One stack at a time on a machine: start() waits for any other test process's stack to end.

#include "tests/support/TestSupport.h"
#include "tests/support/UdevStack.h"

#include <memory>
#include <string>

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

    static constexpr const char* udisksctl = "/usr/bin/udisksctl";

private:
    UdisksStack() = default;
    bool bringUp(std::string* why);

    bool startedBus_ = false;
    std::unique_ptr<UdevStack> udev_;
    std::unique_ptr<HeldProcess> bus_, udisksd_;
};

} // namespace quorvel::test
