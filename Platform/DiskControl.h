#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quorvel {

// A process that still uses a file system: its working folder, root, an open or a mapped file
// is there.
struct DiskUser {
    int32_t pid = 0;
    std::string name;
    bool operator==(const DiskUser&) const = default;
};

// How a kind of disk leaves the machine: a loop device is detached, an optical drive opens its
// tray, a card in a built-in reader is safe once unmounted and flushed (the reader cannot power it
// off), and a disk on USB, SATA or NVMe is removed or powered off.
enum class DiskKind { loop, optical, cardReader, removable };

// Something beyond this process's own mounts that keeps a disk within reach of the system.
struct DiskHold {
    enum class Kind {
        otherView,   // mounted in another mount namespace; `pid`/`program` is who is there
        keptView,    // the same, in a namespace no process is in: kept by a bind of its file
                     // (`path`) or by a process that holds it open (`pid`/`program`)
        deviceOpen,  // a process has the disk's or a partition's device open or mapped,
                     // through the node `path`, whatever folder it is in
        usesFiles,   // a process has a working folder, root, open or mapped file on it; the
                     // holder scan names the files
        ringFile,    // a process keeps a file on it (`path`) registered with io_uring
        swapFile,    // a swap file on one of its file systems is in use
        swapDevice,  // one of its devices (`path`) is in use as swap
        mountInside, // another file system is mounted inside one of its mounts
        loopImage,   // a disk image on it is attached as a loop device (`device`)
        loopDevice,  // the disk or a partition (`path`) is itself attached as a loop device
        stacked,     // a device stacked on one of its devices (`device`: dm, md) is in use
        claimed,     // one of its devices (`path`) that nothing mounts is claimed by the system
        overlay,     // a folder of it is a layer of the overlay mounted at `path`
        covered,     // a file system of type `device` is mounted over one of its mounts (`path`)
        otherMount,  // one of its file systems is also mounted outside the removable roots
        folderMount, // a folder of one of its file systems is mounted somewhere (a bind)
        unseen,      // the kernel still holds it, and nothing a program shows explains it
    };
    Kind kind = Kind::otherView;
    std::string path{};    // the mount point, swap area, image or device node concerned
    int32_t pid = 0;       // a process's holds: the process
    std::string program{}; // its name
    std::string device{};  // loopImage, loopDevice, stacked: the device on top ("loop7")
    std::string owner{};   // covered: who mounted the cover, where the mount table says
    bool operator==(const DiskHold&) const = default;

    // A process's hold ends when that process lets go; every other is the system's.
    bool isProcess() const { return pid > 0; }
};

// Everything that reaches a disk at one moment, seen in one look: this view's mounts of it, which
// an unmount removes, and what else holds it.
struct DiskLook {
    // This view's mounts of the disk's devices, the most recent first.
    std::vector<std::string> mountPoints;
    std::vector<DiskHold> holds;
    // What the look could not see, as a clause ("the files of some programs can't be looked
    // at"); empty when it is whole.
    std::string cutShort;
    bool operator==(const DiskLook&) const = default;
};

// The acting side of the disks: unmount and eject by kernel name. Blocking; callable from several
// threads at once. A refusal is the errno the system answered with, in the system category;
// an empty error code means the system agreed.
class DiskControl {
public:
    virtual ~DiskControl() = default;

    // Writes out what waits in the buffers of the file systems mounted from the disk, and of no
    // other disk; the first write-back error the system reports.
    virtual std::error_code flush(const std::string& disk) = 0;

    // How the disk leaves the machine.
    virtual DiskKind kindOf(const std::string& disk) = 0;

    // One look at everything that reaches the disk: its mounts in this view, and what else
    // holds it, in every mount namespace, through the kernel (swap, loop devices, overlays,
    // stacked devices) and through processes (open or mapped files and devices, working folders,
    // io_uring). Short reads of a new disk by udev's rules and udisks are waited for (up to 2 s)
    // and count only if they stay.
    virtual DiskLook look(const std::string& disk) = 0;

    // Whether the kernel refuses an exclusive open of one of its devices: a mount somewhere
    // still holds it. Absent when that cannot be told (no right to open a device).
    virtual std::optional<bool> isClaimed(const std::string& disk) = 0;

    // Whether the device carries a medium: false for an unbound loop device, a removed disk or an
    // empty card reader, which count as gone. A loop device still backed by its file has one.
    virtual bool hasMedium(const std::string& disk) = 0;

    // Kernel names of the mounted block devices that live on `disk`: the disk itself, its
    // partitions and what is stacked on them (device-mapper, md), in the order they should be
    // unmounted.
    virtual std::vector<std::string> mountedDevices(const std::string& disk) = 0;

    // Every place where those devices are mounted, the most recent mount first.
    virtual std::vector<std::string> mountPoints(const std::string& disk) = 0;

    // Makes the file systems mounted from the disk read-only, so that nothing more is written to
    // them; EBUSY while a program has a file open for writing there.
    virtual std::error_code makeReadOnly(const std::string& disk) = 0;

    // The device numbers of the file systems mounted from the disk, to find their users once the
    // mounts are detached.
    virtual std::vector<uint64_t> fileSystemIds(const std::string& disk) = 0;

    // The processes that use one of those file systems, by pid.
    virtual std::vector<DiskUser> usersOf(const std::vector<uint64_t>& fileSystemIds) = 0;

    // Unmounts every mount of those devices, the most recent mount first. Force detaches the
    // mounts even while they are in use.
    virtual std::error_code unmountWhole(const std::string& disk, bool force) = 0;

    // Takes the disk off the machine by its kind: a loop device is detached, an optical drive's
    // tray opened, a USB or SCSI disk removed. A card reader has nothing to do.
    virtual std::error_code eject(const std::string& disk) = 0;
};

} // namespace quorvel
