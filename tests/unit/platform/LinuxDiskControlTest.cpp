#include "Platform/LinuxDiskControl.h"

#include "Shared/Result.h"
#include "Shared/UniqueFd.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace quorvel {

void PrintTo(const DiskHold& hold, std::ostream* out) {
    *out << "{kind " << static_cast<int>(hold.kind) << ", " << hold.path << ", pid " << hold.pid
         << " " << hold.program << ", " << hold.device << "}";
}

namespace {

namespace fs = std::filesystem;

// A sysfs tree: sdb with partitions sdb1 (a dm-0 on top of it) and sdb2, and another disk sdc.
class DiskTree : public ::testing::Test {
protected:
    void SetUp() override {
        write("class/block/sdb/dev", "8:16");
        write("class/block/sdb/sdb1/partition", "1");
        write("class/block/sdb/sdb2/partition", "2");
        write("class/block/sdb/queue/rotational", "0"); // not a partition
        write("class/block/sdb1/dev", "8:17");
        write("class/block/sdb2/dev", "8:18");
        fs::create_directories(root() + "/class/block/sdb1/holders/dm-0");
        write("class/block/dm-0/dev", "254:0");
        write("class/block/sdc/dev", "8:32");
        write("class/block/sdc/size", "2048");
        write("class/block/loop4/size", "0"); // unbound
        write("block/sdb/device/delete", "");
        write("fs/btrfs/4f2a/devices/sdb2", ""); // the btrfs on sdb2 is mounted
    }
    std::string root() const { return dir_.path() + "/sys"; }
    void write(const std::string& relative, const std::string& text) {
        const fs::path path = root() + "/" + relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    LinuxDiskControl control(const std::string& mountinfo) {
        const std::string path = dir_.path() + "/mountinfo";
        std::ofstream(path) << mountinfo;
        return LinuxDiskControl(
            {.mountinfo = path,
             .sysfs = root(),
             .dev = dir_.path() + "/dev",
             .swaps = swaps_,
             .proc = dir_.path() + "/proc",
             .udevControl = dir_.path() + "/udev-control",
             .unixSockets = dir_.path() + "/unix",
             .udevProperties = [this](const std::string& name) { return udev_[name]; }});
    }
    std::string swaps_ = "/proc/swaps";
    std::map<std::string, std::optional<std::map<std::string, std::string>>> udev_;
    test::TempDir dir_;
};

TEST_F(DiskTree, FindsTheMountsOfADiskItsPartitionsAndWhatIsStackedOnThem) {
    auto c = control("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                     "30 22 8:17 / /media/u/One rw shared:1 - ext4 /dev/sdb1 rw\n"
                     "31 22 254:0 / /media/u/Secret\\040Files rw - ext4 /dev/mapper/x rw\n"
                     "32 22 0:45 / /media/u/Pool rw - btrfs /dev/sdb2 rw\n"
                     "33 22 8:32 / /media/u/Other rw - ext4 /dev/sdc rw\n"
                     "34 30 8:17 /sub /media/u/One/bind rw - ext4 /dev/sdb1 rw\n"
                     // A FUSE program may name any device as its source; it is none of sdb's.
                     "35 22 0:46 / /home/u/fake rw - fuse.fake /dev/sdb1 rw\n");
    const auto mounts = c.mountsOf("sdb");
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& m : mounts)
        got.emplace_back(m.device, m.mountPoint);
    EXPECT_EQ(got,
              (std::vector<std::pair<std::string, std::string>>{{"sdb1", "/media/u/One/bind"},
                                                                {"sdb2", "/media/u/Pool"},
                                                                {"dm-0", "/media/u/Secret Files"},
                                                                {"sdb1", "/media/u/One"}}));
    EXPECT_EQ(c.mountedDevices("sdb"), (std::vector<std::string>{"sdb1", "sdb2", "dm-0"}));
    EXPECT_EQ(c.mountedDevices("sdc"), std::vector<std::string>{"sdc"});
    EXPECT_TRUE(c.mountedDevices("sdz").empty());
    EXPECT_FALSE(c.unmountWhole("sdz", false)); // nothing mounted: nothing to do
}

TEST_F(DiskTree, EjectRemovesADiskThroughSysfsOrSaysItCannot) {
    auto c = control("");
    EXPECT_FALSE(c.eject("sdb"));
    std::ifstream in(root() + "/block/sdb/device/delete");
    std::string written;
    std::getline(in, written);
    EXPECT_EQ(written, "1");

    // A refusal is the errno, in the system category.
    EXPECT_EQ(c.eject("sdc"), systemError(ENOTSUP)); // no way to remove it here
    EXPECT_EQ(c.eject("../sdb"), systemError(EINVAL));
    EXPECT_EQ(c.eject(".."), systemError(EINVAL));
}

// How each kind of disk leaves, from sysfs and udev's record of it.
TEST_F(DiskTree, KindOfDiskFromSysfsAndUdev) {
    using Props = std::map<std::string, std::string>;
    struct Case {
        std::string name;
        std::function<void()> arrange;
        DiskKind expected;
    };
    const std::vector<Case> cases = {
        {"loop3", [] {}, DiskKind::loop},
        {"sdd", [&] { write("class/block/sdd/loop/backing_file", "/x"); }, DiskKind::loop},
        {"sr0",
         [&] {
             udev_["sr0"] = Props{{"ID_CDROM", "1"}, {"ID_BUS", "ata"}};
         },
         DiskKind::optical},
        {"sdf", [&] { write("class/block/sdf/device/type", "5"); }, DiskKind::optical},
        {"mmcblk0",
         [&] {
             fs::create_directories(root() + "/bus/mmc");
             fs::create_directories(root() + "/class/block/mmcblk0/device");
             fs::create_directory_symlink("../../../../bus/mmc",
                                          root() + "/class/block/mmcblk0/device/subsystem");
         },
         DiskKind::cardReader},
        {"sdg",
         [&] {
             udev_["sdg"] = Props{{"ID_DRIVE_FLASH_SD", "1"}};
         },
         DiskKind::cardReader},
        // A card reader on USB powers off with its bridge.
        {"sdh",
         [&] {
             udev_["sdh"] = Props{{"ID_DRIVE_FLASH_SD", "1"}, {"ID_BUS", "usb"}};
         },
         DiskKind::removable},
        {"sdb",
         [&] {
             udev_["sdb"] = Props{{"ID_BUS", "usb"}};
         },
         DiskKind::removable},
        {"sdc",
         [&] {
             udev_["sdc"] = Props{{"ID_BUS", "ata"}};
         },
         DiskKind::removable},
        {"nvme0n1", [] {}, DiskKind::removable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(control("").kindOf(c.name), c.expected);
    }
}

// A card in a built-in reader has nothing to release: the unmount and flush made it safe.
TEST_F(DiskTree, EjectOfACardReaderLeavesItAlone) {
    write("class/block/mmcblk0/dev", "179:0");
    udev_["mmcblk0"] = std::map<std::string, std::string>{{"ID_DRIVE_FLASH_SD", "1"}};
    EXPECT_FALSE(control("").eject("mmcblk0"));
    EXPECT_FALSE(fs::exists(root() + "/block/mmcblk0/device/delete"));
}

// What the kernel holds a disk with besides the mounts an unmount removes, each named.
TEST_F(DiskTree, KernelHoldsAreNamed) {
    const std::string mnt = dir_.path() + "/mnt"; // stands in for sdb1's file system
    fs::create_directories(mnt + "/inner");
    std::ofstream(mnt + "/swapfile") << "";
    std::ofstream(mnt + "/disk.img") << "";
    swaps_ = dir_.path() + "/swaps";
    std::ofstream(swaps_) << "Filename\tType\tSize\tUsed\tPriority\n"
                          << mnt << "/swapfile\tfile\t1024\t0\t-2\n"
                          << "/dev/sdc1\tpartition\t1024\t0\t-3\n";
    write("block/loop9/loop/backing_file", mnt + "/disk.img (deleted)");
    fs::create_directories(root() + "/class/block/dm-0/slaves/sdb1");
    write("class/block/dm-0/dm/name", "secret");
    write("block/loop8/loop/backing_file", "/nowhere/else.img");
    auto c = control("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                     "30 22 8:17 / " +
                     mnt +
                     " rw - ext4 /dev/sdb1 rw\n"
                     "31 22 8:17 / /media/u/One rw - ext4 /dev/sdb1 rw\n"
                     "40 30 8:32 / " +
                     mnt +
                     "/inner rw - ext4 /dev/sdc rw\n"
                     "41 22 8:17 /dir /srv/x rw - ext4 /dev/sdb1 rw\n"
                     "43 22 8:17 /dir/sub /media/u/Other rw - ext4 /dev/sdb1 rw\n"
                     "44 22 8:17 / /srv/whole rw - ext4 /dev/sdb1 rw\n"
                     "42 22 8:33 / " +
                     mnt + "side rw - ext4 /dev/sdc1 rw\n");
    using Kind = DiskHold::Kind;
    EXPECT_EQ(c.look("sdb").holds,
              (std::vector<DiskHold>{
                  {.kind = Kind::swapFile, .path = mnt + "/swapfile"},
                  {.kind = Kind::mountInside, .path = mnt + "/inner"},
                  {.kind = Kind::loopImage, .path = mnt + "/disk.img", .device = "loop9"},
                  {.kind = Kind::otherMount, .path = "/srv/whole"},
                  {.kind = Kind::folderMount, .path = "/media/u/Other"},
                  {.kind = Kind::folderMount, .path = "/srv/x"},
                  // the stand-in is outside the removable roots too
                  {.kind = Kind::otherMount, .path = mnt},
                  // dm-0 sits on sdb1 and nothing mounts it
                  {.kind = Kind::stacked, .path = "/dev/sdb1", .device = "/dev/mapper/secret"}}));
}

// A file system mounted over one of the disk's mounts (stacked there, directly or on another
// cover) holds it, named with who mounted it where the mount table says; one below it does not.
TEST_F(DiskTree, AMountOverItsFolderCoversIt) {
    auto c = control("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                     "29 22 0:59 / /media/u/One rw - tmpfs tmpfs rw\n"
                     "30 29 8:17 / /media/u/One rw - ext4 /dev/sdb1 rw\n"
                     "31 30 0:60 / /media/u/One rw - fuse.sshfs host: rw,user_id=0,group_id=0\n"
                     "32 31 0:61 / /media/u/One rw - tmpfs tmpfs rw\n");
    std::vector<DiskHold> covers;
    for (const auto& hold : c.look("sdb").holds)
        if (hold.kind == DiskHold::Kind::covered)
            covers.push_back(hold);
    EXPECT_EQ(covers,
              (std::vector<DiskHold>{
                  {.kind = DiskHold::Kind::covered,
                   .path = "/media/u/One",
                   .device = "fuse.sshfs",
                   .owner = "root (uid 0)"},
                  {.kind = DiskHold::Kind::covered, .path = "/media/u/One", .device = "tmpfs"}}));
}

TEST_F(DiskTree, OnlyADeviceWithSizeHasAMedium) {
    auto c = control("");
    EXPECT_TRUE(c.hasMedium("sdc"));
    EXPECT_FALSE(c.hasMedium("loop4"));
    // A loop device whose detach waits for its last user still reaches its file.
    write("class/block/loop4/loop/backing_file", "/srv/image");
    EXPECT_TRUE(c.hasMedium("loop4"));
    EXPECT_FALSE(c.hasMedium("sdz"));
    EXPECT_FALSE(c.hasMedium(".."));
}

// Once a mount is detached, its users are found by the file system's device number: a working
// folder, a root, an open file or a mapped file there.
TEST_F(DiskTree, UsersOfADetachedFileSystemAreFoundByDeviceNumber) {
    const std::string drive = dir_.path() + "/drive";
    fs::create_directories(drive);
    std::ofstream(drive + "/notes.txt") << "x";
    struct stat info {};
    ASSERT_EQ(::stat(drive.c_str(), &info), 0);
    const std::string elsewhere = "/proc/self"; // another file system
    const auto process = [&](const std::string& pid, const std::string& name,
                             const std::string& cwd, const std::string& fd,
                             const std::string& maps) {
        const std::string base = dir_.path() + "/proc/" + pid;
        fs::create_directories(base + "/fd");
        fs::create_directory_symlink(cwd, base + "/cwd");
        fs::create_directory_symlink(elsewhere, base + "/root");
        fs::create_symlink(elsewhere + "/status", base + "/exe"); // a program elsewhere
        if (!fd.empty())
            fs::create_symlink(fd, base + "/fd/3");
        std::ofstream(base + "/comm") << name << "\n";
        std::ofstream(base + "/maps") << maps;
    };
    const std::string noMaps = "7f00-7f01 r--p 00000000 00:00 0\n";
    process("300", "sh", drive, "", noMaps);
    process("41", "cat", elsewhere, drive + "/notes.txt", noMaps);
    process("7", "viewer", elsewhere, "", "7f00-7f01 r-xp 00000000 07:0a 12 /media/Stick/lib\n");
    process("9", "other", elsewhere, elsewhere, noMaps);
    fs::create_directories(dir_.path() + "/proc/sys"); // not a process

    auto c = control("");
    EXPECT_EQ(c.usersOf({info.st_dev, makedev(7, 10)}),
              (std::vector<DiskUser>{{7, "viewer"}, {41, "cat"}, {300, "sh"}}));
    EXPECT_TRUE(c.usersOf({}).empty());
}

// udev's workers, which may probe a disk at any time, are known by the program file of the daemon
// that listens at udev's control socket and by being its children; a process that merely calls
// itself udevd holds the disk like any other.
TEST_F(DiskTree, UdevWorkersAreKnownByTheDaemonsProgramNotByName) {
    // A real block device, so that descriptors of it are what they say.
    std::string node;
    struct stat info {};
    for (const auto& entry : fs::directory_iterator("/dev"))
        if (::stat(entry.path().c_str(), &info) == 0 && S_ISBLK(info.st_mode)) {
            node = entry.path().string();
            break;
        }
    if (node.empty())
        GTEST_SKIP() << "no block device here";
    write("class/block/sdq/dev",
          std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev)));

    // The daemon is the process that holds the socket listening at udev's control path, whoever
    // made it listen (a parent that forked and ended, or systemd).
    std::ofstream(dir_.path() + "/unix")
        << "Num       RefCount Protocol Flags    Type St Inode Path\n"
        << "0000000000000000: 00000003 00000000 00000000 0005 03 2101 " << dir_.path()
        << "/udev-control\n"
        << "0000000000000000: 00000002 00000000 00010000 0005 01 2102 " << dir_.path()
        << "/udev-control\n";
    std::ofstream(dir_.path() + "/udevd") << "the daemon's program";
    std::ofstream(dir_.path() + "/other") << "another program";
    const auto process = [&](int32_t pid, const std::string& name, int32_t parent,
                             const std::string& program) {
        const std::string base = dir_.path() + "/proc/" + std::to_string(pid);
        fs::create_directories(base + "/fd");
        fs::create_symlink(dir_.path() + "/" + program, base + "/exe");
        std::ofstream(base + "/comm") << name << "\n";
        std::ofstream(base + "/stat") << pid << " (" << name << ") S " << parent
                                      << " 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n";
        if (pid != ::getpid())
            fs::create_symlink(node, base + "/fd/3");
        else
            fs::create_symlink("socket:[2102]", base + "/fd/4");
    };
    process(::getpid(), "systemd-udevd", 1, "udevd");
    process(100, "(udev-worker)", ::getpid(), "udevd");
    process(101, "udevd", 1, "other");
    process(102, "systemd-udevd", 1, "udevd"); // the daemon's program, but not its child
    // A connection to the daemon is not the daemon: its worker's parent holds only that.
    process(103, "sh", 104, "udevd");
    fs::create_directories(dir_.path() + "/proc/104/fd");
    fs::create_symlink("socket:[2101]", dir_.path() + "/proc/104/fd/4");
    fs::create_symlink(dir_.path() + "/udevd", dir_.path() + "/proc/104/exe");

    const auto holds = control("").look("sdq").holds;
    std::vector<int32_t> pids;
    for (const auto& hold : holds) {
        EXPECT_EQ(hold.kind, DiskHold::Kind::deviceOpen);
        EXPECT_EQ(hold.path, node);
        pids.push_back(hold.pid);
    }
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<int32_t>{101, 102, 103}));
}

} // namespace
} // namespace quorvel
