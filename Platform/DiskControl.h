#pragma once

#include <cstdint>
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
        deviceOpen,  // a process has the disk's or a partition's device node open
        swapFile,    // a swap file on one of its file systems is in use
        mountInside, // another file system is mounted inside one of its mounts
        loopImage,   // a disk image on it is attached as a loop device (`device`)
        otherMount,  // one of its file systems is also mounted outside the removable roots
        folderMount, // a folder of one of its file systems is mounted somewhere (a bind)
        hiddenMount, // the kernel still refuses an exclusive open after the unmount
    };
    Kind kind = Kind::otherView;
    std::string path{};    // the mount point, swap file, image or device node concerned
    int32_t pid = 0;       // otherView, deviceOpen: the process
    std::string program{}; // its name
    std::string device{};  // loopImage: the loop device ("loop7")
    bool operator==(const DiskHold&) const = default;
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

    // What the kernel itself holds the disk with, besides the mounts an unmount removes: swap
    // files, mounts inside its mounts, disk images attached from it, its file systems mounted
    // outside the removable roots, folders of them mounted anywhere.
    virtual std::vector<DiskHold> kernelHolds(const std::string& disk) = 0;

    // Processes that reach the disk past this process's mounts: mount namespaces that have its
    // file systems mounted on their own (not as followers of this one's mounts), and processes
    // with its device nodes open.
    virtual std::vector<DiskHold> reach(const std::string& disk) = 0;

    // Whether the kernel refuses an exclusive open of one of its devices: a mount somewhere
    // still holds it. False when that cannot be told (no right to open the device).
    virtual bool isClaimed(const std::string& disk) = 0;

    // Whether the device carries a medium: false for an unbound loop device, a removed disk or an
    // empty card reader, which count as gone. A loop device still backed by its file has one.
    virtual bool hasMedium(const std::string& disk) = 0;

    // Kernel names of the mounted block devices that live on `disk`: the disk itself, its
    // partitions and what is stacked on them (device-mapper, md), in the order they should be
    // unmounted.
    virtual std::vector<std::string> mountedDevices(const std::string& disk) = 0;

    // Every place where those devices are mounted, the most recent mount first.
    virtual std::vector<std::string> mountPoints(const std::string& disk) = 0;

    // Whether one of those devices is in use as swap (swap files are kernelHolds).
    virtual bool carriesSwap(const std::string& disk) = 0;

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
