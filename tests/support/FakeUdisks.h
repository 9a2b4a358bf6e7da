/*
 * Records every Udisks request in call order and answers from functions the test sets. Each of the
 * four overrides appends a Call, then hands over to its handler, or reports done when no handler
 * is set. Only unmount records a real force flag; the others record false. mayPrompt is recorded
 * but never passed to a handler, so tests check it through calls().
 */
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
        // One of these four names, one per override.
        std::string op; // "unmount", "powerOff", "ejectMedium", "deleteLoop"
        std::string device;
        bool force = false;
        bool mayPrompt = false;
        bool operator==(const Call&) const = default;
    };

    std::function<Result<>(const std::string& device, bool force)> onUnmount;
    std::function<Result<>(const std::string& disk)> onPowerOff;
    std::function<Result<>(const std::string& disk)> onEjectMedium;
    std::function<Result<>(const std::string& disk)> onDeleteLoop;

    Result<> unmount(const std::string& device, bool force, bool mayPrompt) override {
        calls_.add({"unmount", device, force, mayPrompt});
        // The call is recorded before the handler runs, so a request whose handler fails still
        // appears in calls().
        return onUnmount ? onUnmount(device, force) : Result<>::done();
    }
    Result<> powerOff(const std::string& disk, bool mayPrompt) override {
        calls_.add({"powerOff", disk, false, mayPrompt});
        return onPowerOff ? onPowerOff(disk) : Result<>::done();
    }
    Result<> ejectMedium(const std::string& disk, bool mayPrompt) override {
        calls_.add({"ejectMedium", disk, false, mayPrompt});
        return onEjectMedium ? onEjectMedium(disk) : Result<>::done();
    }
    Result<> deleteLoop(const std::string& disk, bool mayPrompt) override {
        calls_.add({"deleteLoop", disk, false, mayPrompt});
        return onDeleteLoop ? onDeleteLoop(disk) : Result<>::done();
    }

    // A copy, taken under RecordedCalls' lock.
    std::vector<Call> calls() const { return calls_.all(); }

private:
    RecordedCalls<Call> calls_;
};

} // namespace quorvel
