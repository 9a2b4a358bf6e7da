#pragma once

#include "Shared/RemovableMount.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// What the platform says of one mounted volume. Every value may be unknown.
struct VolumeResources {
    std::optional<std::string> name;              // the file system's label
    std::optional<int64_t> totalCapacity;         // bytes
    std::optional<bool> isInternal;               // on a fixed bus (not USB, not a disk image)
    std::optional<bool> isEjectable;              // USB or removable
    std::optional<bool> isRemovable;              // removable medium
    std::optional<bool> isLocal;                  // not a network file system
    std::optional<bool> isRootFileSystem;         // mounted at "/"
    std::optional<std::string> formatDescription; // "ext4", "XFS", "MS-DOS (FAT16)", ...

    bool operator==(const VolumeResources&) const = default;
};

// The description of one block device. An absent value is one the system could not tell.
struct DiskDescription {
    std::optional<std::string> mediaBSDName; // its own kernel name ("sdb1", "dm-0", "loop3")
    std::optional<std::string> wholeBSD;     // its whole disk ("sdb"); filled by the reader
    std::optional<std::string> deviceModel;  // of the physical device; "Disk Image" for a loop
    std::optional<bool> deviceInternal;      // the physical device is on a fixed bus
    // File system as the kinds are named here: "msdos", "exfat", "ntfs", "hfs", "apfs", else the
    // kernel's name ("ext4").
    std::optional<std::string> volumeKind;
    std::optional<std::string> volumePath; // where it is mounted; absent when it is not

    bool operator==(const DiskDescription&) const = default;
};

// The mounted volumes and their resource values (the file manager's view). Thread-safe.
class VolumeEnumerator {
public:
    virtual ~VolumeEnumerator() = default;
    // Mount points in mount-table order, each once, hidden mounts left out; empty when the mount
    // table cannot be read.
    virtual std::vector<std::string> mountedVolumePaths() const = 0;
    // The eight values for a mount point; absent when nothing is mounted there.
    virtual std::optional<VolumeResources> resources(const std::string& mountPath) const = 0;
    // Whose view this is: the drive list holds that user's drives (RemovableMount::isVisibleTo).
    virtual RemovableMount::User user() const { return RemovableMount::currentUser(); }
};

// Stops change notifications when destroyed; the callback is not running any more once the
// destructor returns.
class DiskWatch {
public:
    virtual ~DiskWatch() = default;
};

// The disks behind the volumes: descriptions, whole disks, the walk to the physical disk, and
// change notifications. A session also enumerates volumes. All calls are blocking and
// thread-safe; an absent session is a null pointer.
class DiskSession : public VolumeEnumerator {
public:
    // Kernel name of the block device mounted at `mountPath`, absent when none (not mounted, or
    // not a block device).
    virtual std::optional<std::string> diskForVolumePath(const std::string& mountPath) const = 0;
    // Whether the mount at `mountPath` is one an external drive may have: a removable-media mount
    // path backed by a block device with the whole file system mounted there (no tmpfs, no deeper
    // folder, no bind of a folder). False when nothing is mounted there.
    virtual bool isRemovableMount(const std::string& mountPath) const = 0;
    // Description of a block device, absent when no such device exists. `wholeBSD` is left empty:
    // wholeDisk() tells it.
    virtual std::optional<DiskDescription> describe(const std::string& bsdName) const = 0;
    // The whole disk of a block device: a partition's parent disk, else the device itself.
    virtual std::optional<std::string> wholeDisk(const std::string& bsdName) const = 0;
    // The outermost physical disk under a block device: partition -> parent disk; device-mapper
    // and md -> their slaves, down to the physical disk; a loop device is its own disk.
    virtual std::optional<std::string> physicalWholeDisk(const std::string& bsdName) const = 0;
    // The disk a block device's drive is: its physical disk, else its whole disk.
    std::optional<std::string> driveDisk(const std::string& bsdName) const {
        auto physical = physicalWholeDisk(bsdName);
        return physical ? physical : wholeDisk(bsdName);
    }
    // Calls `onChange` (on some other thread) whenever a block device appears, disappears or
    // changes, or the mount table changes. Absent when the system gives no events.
    virtual std::unique_ptr<DiskWatch> watch(std::function<void()> onChange) const = 0;
    // The same session frozen at one reading of the system's mount table, so that an enumeration
    // reads it once however many volumes it looks at. Null when this one needs no freezing (a fake,
    // or already a snapshot). A snapshot gives no events.
    virtual std::shared_ptr<const DiskSession> snapshot() const { return nullptr; }
};

} // namespace quorvel
