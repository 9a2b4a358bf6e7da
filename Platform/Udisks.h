#pragma once

#include <optional>
#include <string>

namespace quorvel {

// One answer of udisks: done, or the D-Bus error name and message it gave.
struct UdisksReply {
    std::optional<std::string> errorName;
    std::string message;

    bool ok() const { return !errorName; }
    static UdisksReply done() { return {}; }
    static UdisksReply error(std::string name, std::string message) {
        return {std::move(name), std::move(message)};
    }
    bool operator==(const UdisksReply&) const = default;
};

// The disk service that lets a desktop user unmount and power off drives (through polkit), by
// kernel device name. Blocking; callable from several threads at once.
class Udisks {
public:
    // Error names of the answers that matter.
    static constexpr const char* deviceBusy = "org.freedesktop.UDisks2.Error.DeviceBusy";
    // NotAuthorized, NotAuthorizedCanObtain, NotAuthorizedDismissed.
    static constexpr const char* notAuthorizedPrefix =
        "org.freedesktop.UDisks2.Error.NotAuthorized";
    static constexpr const char* failed = "org.freedesktop.UDisks2.Error.Failed";
    // No system bus to reach udisks on.
    static constexpr const char* noServer = "org.freedesktop.DBus.Error.NoServer";

    // Whether an error name says that udisks is not there to answer: no bus, nobody owns its name,
    // or the bus could not start it.
    static bool isUnavailable(const std::string& errorName);

    virtual ~Udisks() = default;

    // Filesystem.Unmount of the file system on `device` ("sdb1"); `force` detaches it even while
    // in use. `mayPrompt`: the system may ask the user for a password to allow it.
    virtual UdisksReply unmount(const std::string& device, bool force, bool mayPrompt) = 0;
    // Drive.PowerOff of the drive that `disk` ("sdb") belongs to.
    virtual UdisksReply powerOff(const std::string& disk, bool mayPrompt) = 0;
    // Drive.Eject of the drive that `disk` ("sr0") belongs to: opens an optical drive's tray.
    virtual UdisksReply ejectMedium(const std::string& disk, bool mayPrompt) = 0;
    // Loop.Delete of the loop device `disk` ("loop3").
    virtual UdisksReply deleteLoop(const std::string& disk, bool mayPrompt) = 0;
};

inline bool Udisks::isUnavailable(const std::string& errorName) {
    return errorName == noServer || errorName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           errorName == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
           errorName.starts_with("org.freedesktop.DBus.Error.Spawn.");
}

} // namespace quorvel
