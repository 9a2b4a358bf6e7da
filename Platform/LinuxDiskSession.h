#pragma once

#include "Platform/DiskControl.h"
#include "Platform/DiskSession.h"
#include "Shared/MountTable.h"
#include "Shared/RemovableMount.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// The disks of this machine, read from the mount table, sysfs, udev (libudev) and statvfs.
// Every root is overridable so tests run on fixture trees.
class LinuxDiskSession final : public DiskSession {
public:
    using Properties = std::map<std::string, std::string>;

    // What is on a block device, named as udev names it (ID_FS_LABEL, ID_FS_TYPE, ID_FS_VERSION);
    // absent when the device cannot be read or holds nothing it recognises. `mountedType` is the
    // type the kernel mounted it as, or empty when that is unknown.
    using Probe = std::function<std::optional<Properties>(const std::string& devicePath,
                                                          const std::string& mountedType)>;
    // Probes the device's superblocks in this process with libblkid (as `blkid -p` does), given
    // up after a few seconds. With a mounted type only that type's superblock is read: the kernel
    // has already decided what the device holds, and the full probe reads far more of it.
    static std::optional<Properties> probeDevice(const std::string& devicePath,
                                                 const std::string& mountedType = {});

    // What udev recorded of a block device: its properties (ID_FS_LABEL, ID_BUS, ...) and, for a
    // whole disk, the disk sequence number of the disk it saw (its by-diskseq link).
    struct UdevRecord {
        Properties properties;
        std::optional<uint64_t> diskSeq;
    };
    using UdevRecords = std::function<std::optional<UdevRecord>(const std::string& kernelName)>;
    // udev's record of a block device through libudev; absent when udev has none.
    static std::optional<UdevRecord> readUdevRecord(const std::string& kernelName);

    struct Paths {
        std::string mountInfo = "/proc/self/mountinfo";
        std::string sysfsRoot = "/sys";
        std::string devRoot = "/dev";
        // udevd runs while a socket listens at its control path; the file outlives the daemon, so
        // the listening sockets (in /proc/net/unix's format) tell.
        std::string udevControl = "/run/udev/control";
        std::string unixSockets = "/proc/net/unix";
        // udev's records; empty: never asked.
        UdevRecords udevRecord = readUdevRecord;
        // Asked for a label or file-system type udev cannot tell; empty: never asked.
        Probe probe = probeDevice;
        // Total capacity of the file system mounted at a path; empty: statvfs.
        std::function<std::optional<int64_t>(const std::string&)> totalCapacity;
        // Whose drives are listed; absent: the user this process runs as.
        std::optional<RemovableMount::User> user;
    };

    LinuxDiskSession(); // this machine's roots
    explicit LinuxDiskSession(Paths paths);
    ~LinuxDiskSession() override;

    std::vector<std::string> mountedVolumePaths() const override;
    std::optional<VolumeResources> resources(const std::string& mountPath) const override;
    RemovableMount::User user() const override { return user_; }
    std::optional<std::string> diskForVolumePath(const std::string& mountPath) const override;
    bool isRemovableMount(const std::string& mountPath) const override;
    std::optional<DiskDescription> describe(const std::string& bsdName) const override;
    std::optional<std::string> wholeDisk(const std::string& bsdName) const override;
    std::optional<std::string> physicalWholeDisk(const std::string& bsdName) const override;
    // Watches the mount table (POLLPRI on the mount-info file) and block devices through libudev
    // (the kernel's events, and udevd's once it has recorded a device) on a thread of its own.
    std::unique_ptr<DiskWatch> watch(std::function<void()> onChange) const override;
    std::shared_ptr<const DiskSession> snapshot() const override;

    // The volume kind of a kernel file-system type: vfat -> msdos, hfsplus -> hfs,
    // ntfs/ntfs3 -> ntfs; others as they are.
    static std::string volumeKind(const std::string& fsType);
    // Display name of a file-system type and its version as blkid names it ("XFS",
    // "MS-DOS (FAT16)"); the type itself otherwise.
    static std::string formatDescription(const std::string& fsType,
                                         const std::optional<std::string>& version = {});
    // Network file systems are not local.
    static bool isNetworkFileSystem(const std::string& fsType);
    // Whether a socket listens at `path` among the Unix sockets of a /proc/net/unix text.
    static bool isListening(const std::string& unixSockets, const std::string& path);
    // How the whole disk `name` leaves the machine, from sysfs under `sysfsRoot` and udev's
    // properties of it (ID_CDROM, ID_DRIVE_FLASH_SD, ID_BUS): a loop device; an optical drive;
    // a card in a reader on the MMC bus; anything else (USB, SATA, NVMe) is removable.
    static DiskKind diskKind(const std::string& sysfsRoot, const std::string& name,
                             const Properties& udev);
    // A libudev action that adds, removes or changes a device.
    static bool isDeviceChange(const char* action);

private:
    struct Reading;
    struct Device;
    std::shared_ptr<Reading> reading() const;
    // The mount at a path that is the drive there: the visible one, or a drive's own mount that
    // something without a device covers.
    const MountEntry* mountAt(const Reading& r, const std::string& mountPath) const;
    // Another mount is stacked on this one's folder.
    bool isCovered(const Reading& r, const MountEntry& entry) const;
    std::optional<std::string> deviceOf(Reading& r, const MountEntry& entry) const;
    std::optional<Properties> currentRecord(Reading& r, const std::string& bsdName) const;
    std::optional<Properties> currentRecordNow(Reading& r, const std::string& bsdName) const;
    bool udevRunning(Reading& r) const;
    std::optional<Device> physicalFacts(Reading& r, const std::string& bsdName) const;
    std::optional<Device> physicalFactsNow(Reading& r, const std::string& bsdName) const;
    std::optional<std::string> wholeDiskNow(const std::string& bsdName) const;
    std::optional<std::string> physicalWholeDiskNow(const std::string& bsdName) const;
    std::optional<std::string> fileSystemType(Reading& r, const MountEntry& entry,
                                              const std::string& bsdName) const;
    std::string sysBlock(const std::string& name) const;

    Paths paths_;
    RemovableMount::User user_;
    std::shared_ptr<Reading> frozen_; // set in a snapshot
};

} // namespace quorvel
