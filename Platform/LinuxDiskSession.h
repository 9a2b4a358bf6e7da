#pragma once

#include "Platform/DiskSession.h"
#include "Shared/MountTable.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// The disks of this machine, read from the mount table, sysfs, the udev database and statvfs.
// Every root is overridable so tests run on fixture trees.
class LinuxDiskSession final : public DiskSession {
public:
    // What is on a block device, named as udev names it (ID_FS_LABEL, ID_FS_TYPE); absent when
    // the device cannot be read or holds nothing it recognises. `mountedType` is the type the
    // kernel mounted it as, or empty when that is unknown.
    using Probe = std::function<std::optional<std::map<std::string, std::string>>(
        const std::string& devicePath, const std::string& mountedType)>;
    // Probes the device's superblocks in this process with libblkid (as `blkid -p` does), given
    // up after a few seconds. With a mounted type only that type's superblock is read: the kernel
    // has already decided what the device holds, and the full probe reads far more of it.
    static std::optional<std::map<std::string, std::string>>
    probeDevice(const std::string& devicePath, const std::string& mountedType = {});

    struct Paths {
        std::string mountInfo = "/proc/self/mountinfo";
        std::string sysfsRoot = "/sys";
        std::string udevDataDir = "/run/udev/data";
        std::string devRoot = "/dev";
        // Asked for a label or file-system type udev does not know; empty: never asked.
        Probe probe = probeDevice;
        // Total capacity of the file system mounted at a path; empty: statvfs.
        std::function<std::optional<int64_t>(const std::string&)> totalCapacity;
    };

    LinuxDiskSession(); // this machine's roots
    explicit LinuxDiskSession(Paths paths);
    ~LinuxDiskSession() override;

    std::vector<std::string> mountedVolumePaths() const override;
    std::optional<VolumeResources> resources(const std::string& mountPath) const override;
    std::optional<std::string> diskForVolumePath(const std::string& mountPath) const override;
    bool isRemovableMount(const std::string& mountPath) const override;
    std::optional<DiskDescription> describe(const std::string& bsdName) const override;
    std::optional<std::string> wholeDisk(const std::string& bsdName) const override;
    std::optional<std::string> physicalWholeDisk(const std::string& bsdName) const override;
    // Watches the mount table (POLLPRI on the mount-info file) and the kernel's block-device
    // uevents on a thread of its own.
    std::unique_ptr<DiskWatch> watch(std::function<void()> onChange) const override;

    // The volume kind of a kernel file-system type: vfat -> msdos, hfsplus -> hfs,
    // ntfs/ntfs3 -> ntfs; others as they are.
    static std::string volumeKind(const std::string& fsType);
    // Display name of a file-system type ("XFS", "MS-DOS (FAT)"); the type itself otherwise.
    static std::string formatDescription(const std::string& fsType);
    // Network file systems are not local.
    static bool isNetworkFileSystem(const std::string& fsType);

    // A kernel uevent of the block subsystem that adds, removes or changes a device.
    static bool isBlockDeviceEvent(const char* message, size_t length);

private:
    struct Device;
    std::vector<MountEntry> readMounts() const;
    std::optional<std::string> deviceOf(const MountEntry& entry) const;
    std::optional<Device> physicalFacts(const std::string& bsdName) const;
    std::optional<std::string> fileSystemType(const MountEntry& entry,
                                              const std::string& bsdName) const;
    std::string sysBlock(const std::string& name) const;

    Paths paths_;
};

} // namespace quorvel
