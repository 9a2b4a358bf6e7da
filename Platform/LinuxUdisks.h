#pragma once

#include "Platform/Udisks.h"

#include <optional>
#include <string>

namespace quorvel {

// Udisks over the system bus (sd-bus). Every request opens its own connection, so requests from
// several threads never share one.
class LinuxUdisks final : public Udisks {
public:
    // How long one request may take; while the system may ask the user for a password, the
    // person needs time to answer.
    static constexpr double timeout = 30.0;
    static constexpr double promptTimeout = 300.0;

    // `busAddress` absent: the system bus (DBUS_SYSTEM_BUS_ADDRESS, else its standard socket).
    explicit LinuxUdisks(std::optional<std::string> busAddress = std::nullopt)
        : address_(std::move(busAddress)) {}

    Result<> unmount(const std::string& device, bool force, bool mayPrompt) override;
    Result<> powerOff(const std::string& disk, bool mayPrompt) override;
    Result<> ejectMedium(const std::string& disk, bool mayPrompt) override;
    Result<> deleteLoop(const std::string& disk, bool mayPrompt) override;

private:
    // Calls `member` of `interface` on the object of block device `device`, or on the drive that
    // block device belongs to.
    enum class Target { block, drive };
    Result<> call(const std::string& device, Target target, const char* interface,
                  const char* member, bool force, bool mayPrompt) const;

    std::optional<std::string> address_;
};

} // namespace quorvel
