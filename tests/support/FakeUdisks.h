#pragma once

#include "Platform/Udisks.h"
#include "tests/support/RecordedCalls.h"

#include <functional>
#include <string>
#include <vector>

namespace quorvel {

// A scriptable Udisks for unit tests: every request is recorded, and the answers come from the
// functions set here (by default udisks does what it is asked).
class FakeUdisks final : public Udisks {
public:
    struct Call {
        std::string op; // "unmount", "powerOff", "ejectMedium", "deleteLoop"
        std::string device;
        bool force = false;
        bool mayPrompt = false;
        bool operator==(const Call&) const = default;
    };

    std::function<UdisksReply(const std::string& device, bool force)> onUnmount;
    std::function<UdisksReply(const std::string& disk)> onPowerOff;
    std::function<UdisksReply(const std::string& disk)> onEjectMedium;
    std::function<UdisksReply(const std::string& disk)> onDeleteLoop;

    UdisksReply unmount(const std::string& device, bool force, bool mayPrompt) override {
        calls_.add({"unmount", device, force, mayPrompt});
        return onUnmount ? onUnmount(device, force) : UdisksReply::done();
    }
    UdisksReply powerOff(const std::string& disk, bool mayPrompt) override {
        calls_.add({"powerOff", disk, false, mayPrompt});
        return onPowerOff ? onPowerOff(disk) : UdisksReply::done();
    }
    UdisksReply ejectMedium(const std::string& disk, bool mayPrompt) override {
        calls_.add({"ejectMedium", disk, false, mayPrompt});
        return onEjectMedium ? onEjectMedium(disk) : UdisksReply::done();
    }
    UdisksReply deleteLoop(const std::string& disk, bool mayPrompt) override {
        calls_.add({"deleteLoop", disk, false, mayPrompt});
        return onDeleteLoop ? onDeleteLoop(disk) : UdisksReply::done();
    }

    std::vector<Call> calls() const { return calls_.all(); }

private:
    RecordedCalls<Call> calls_;
};

} // namespace quorvel
