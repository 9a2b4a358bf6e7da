#pragma once

#include "Shared/Result.h"

#include <iterator>
#include <string>
#include <system_error>
#include <type_traits>

namespace quorvel {

// The answers of udisks that matter, by the D-Bus error name it gives.
enum class UdisksError {
    deviceBusy = 1, // org.freedesktop.UDisks2.Error.DeviceBusy
    notAuthorized,  // NotAuthorized, NotAuthorizedCanObtain, NotAuthorizedDismissed
    unavailable,    // nobody there to answer: no bus, nobody owns udisks' name, it could not start
    failed,         // org.freedesktop.UDisks2.Error.Failed
    other,          // any other error name
};

const std::error_category& udisksCategory();
inline std::error_code make_error_code(UdisksError error) {
    return {static_cast<int>(error), udisksCategory()};
}

} // namespace quorvel

template <> struct std::is_error_code_enum<quorvel::UdisksError> : std::true_type {};

namespace quorvel {

// The disk service that lets a desktop user unmount and power off drives (through polkit), by
// kernel device name. Blocking; callable from several threads at once. A refusal carries the
// error (in udisksCategory() for udisks' own answers, errno for the bus) and udisks' own words.
class Udisks {
public:
    // The error for a D-Bus error name.
    static UdisksError errorOf(const std::string& errorName);
    // An error answer as a failure: its error, with udisks' message (its name when it sent none).
    static Failure failure(const std::string& errorName, const std::string& message) {
        return Failure(errorOf(errorName), message.empty() ? errorName : message);
    }

    virtual ~Udisks() = default;

    // Filesystem.Unmount of the file system on `device` ("sdb1"); `force` detaches it even while
    // in use. `mayPrompt`: the system may ask the user for a password to allow it.
    virtual Result<> unmount(const std::string& device, bool force, bool mayPrompt) = 0;
    // Drive.PowerOff of the drive that `disk` ("sdb") belongs to.
    virtual Result<> powerOff(const std::string& disk, bool mayPrompt) = 0;
    // Drive.Eject of the drive that `disk` ("sr0") belongs to: opens an optical drive's tray.
    virtual Result<> ejectMedium(const std::string& disk, bool mayPrompt) = 0;
    // Loop.Delete of the loop device `disk` ("loop3").
    virtual Result<> deleteLoop(const std::string& disk, bool mayPrompt) = 0;
};

inline UdisksError Udisks::errorOf(const std::string& errorName) {
    if (errorName == "org.freedesktop.UDisks2.Error.DeviceBusy")
        return UdisksError::deviceBusy;
    if (errorName.starts_with("org.freedesktop.UDisks2.Error.NotAuthorized"))
        return UdisksError::notAuthorized;
    if (errorName == "org.freedesktop.UDisks2.Error.Failed")
        return UdisksError::failed;
    if (errorName == "org.freedesktop.DBus.Error.NoServer" ||
        errorName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        errorName == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        errorName.starts_with("org.freedesktop.DBus.Error.Spawn."))
        return UdisksError::unavailable;
    return UdisksError::other;
}

inline const std::error_category& udisksCategory() {
    struct Category final : std::error_category {
        const char* name() const noexcept override { return "udisks"; }
        // By value, in the order of UdisksError; any other value reads as a refusal.
        std::string message(int value) const override {
            static constexpr const char* texts[] = {"udisks refused the request",
                                                    "The device is busy",
                                                    "Not authorized to perform operation",
                                                    "udisks isn't running",
                                                    "The operation failed",
                                                    "udisks refused the request"};
            const bool known = value > 0 && value < static_cast<int>(std::size(texts));
            return texts[known ? value : 0];
        }
    };
    static const Category category;
    return category;
}

} // namespace quorvel
