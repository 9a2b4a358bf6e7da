#pragma once

#include "Platform/DiskControl.h"
#include "Shared/MountTable.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvel {

// Unmounts with umount2 and ejects through the loop driver or sysfs; finds the users of a
// detached file system in /proc.
class LinuxDiskControl final : public DiskControl {
public:
    struct Paths {
        std::string mountinfo = "/proc/self/mountinfo";
        std::string sysfs = "/sys";
        std::string dev = "/dev";
        std::string swaps = "/proc/swaps";
        std::string proc = "/proc";
        std::string udevControl = "/run/udev/control";
        std::string unixSockets = "/proc/net/unix";
        // udev's properties of a whole disk (ID_CDROM, ID_BUS, ...); empty: read through libudev.
        std::function<std::optional<std::map<std::string, std::string>>(const std::string&)>
            udevProperties;
    };

    LinuxDiskControl() = default;
    explicit LinuxDiskControl(Paths paths) : paths_(std::move(paths)) {}

    std::error_code flush(const std::string& disk) override;
    DiskKind kindOf(const std::string& disk) override;
    DiskLook look(const std::string& disk) override;
    std::optional<bool> isClaimed(const std::string& disk) override;
    bool hasMedium(const std::string& disk) override;
    std::vector<std::string> mountedDevices(const std::string& disk) override;
    std::vector<std::string> mountPoints(const std::string& disk) override;
    std::error_code makeReadOnly(const std::string& disk) override;
    std::vector<uint64_t> fileSystemIds(const std::string& disk) override;
    std::vector<DiskUser> usersOf(const std::vector<uint64_t>& fileSystemIds) override;
    std::error_code unmountWhole(const std::string& disk, bool force) override;
    std::error_code eject(const std::string& disk) override;

    struct Mount {
        std::string device;     // kernel name of the mounted block device
        std::string mountPoint; // escapes undone
        std::string root = "/"; // the folder of the file system mounted there
        int mountId = 0;        // the mount table's number of it
    };
    // The mounts of the disk's devices, the most recent first.
    std::vector<Mount> mountsOf(const std::string& disk) const;
    // The disk, its partitions and the devices stacked on them, each once.
    std::vector<std::string> devicesOf(const std::string& disk) const;

private:
    class Looker;

    // The mounts in `table` of those devices, the most recent first.
    std::vector<Mount> mountsIn(const std::vector<std::string>& devices,
                                const std::vector<MountEntry>& table) const;
    // The device numbers of the disk's devices.
    std::set<dev_t> deviceNumbers(const std::vector<std::string>& devices) const;
    // Those and the numbers its mounted file systems report (btrfs gives each its own).
    std::set<dev_t> fileSystemNumbers(const std::vector<std::string>& devices,
                                      const std::vector<Mount>& mounts) const;
    std::error_code openTray(const std::string& disk);
    std::string classBlock(const std::string& name) const;
    bool isMountedAt(const std::string& mountPoint) const;
    // The short name of a process ("" once it is gone).
    std::string processName(int32_t pid) const;
    // The udev daemon: the process that listens at its control socket, and its program file.
    // udevd, known by the socket that listens at its control path (the process that made it may
    // have gone: a daemon that forked, or systemd that listens for it).
    struct UdevDaemon {
        uint64_t controlSocket = 0;
    };
    std::optional<UdevDaemon> udevDaemon() const;
    // Whether process `pid` holds the socket with this inode open.
    bool holdsSocket(int32_t pid, uint64_t socket) const;
    // The daemon itself, or a worker it forked that runs its program file.
    bool isUdevWorker(int32_t pid, const std::optional<UdevDaemon>& udevd) const;
    // Whether the process has one of these devices open.
    bool opensNode(int32_t pid, const std::set<dev_t>& nodes) const;
    std::error_code detachLoop(const std::string& disk);
    std::error_code removeDevice(const std::string& disk);

    Paths paths_;
};

} // namespace quorvel
