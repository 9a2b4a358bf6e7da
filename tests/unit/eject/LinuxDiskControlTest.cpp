/*
 * Tests LinuxDiskControl against a fake sysfs tree and a fake mountinfo file, both built in a
 * temporary folder, so no real disk is touched. The fixture writes each sysfs file it needs under
 * root(), and control() writes the mountinfo text before building a LinuxDiskControl that reads
 * from those paths. The tests check finding a disk's mounts through its partitions and the devices
 * stacked on them, ejecting through a sysfs delete file, telling whether a device has a medium,
 * finding processes by device number, and how a Dissent carries an errno.
 */
#include "Platform/LinuxDiskControl.h"

#include "tests/support/TestSupport.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace quorvel {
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
        // The holders folder of sdb1 is what puts dm-0 on top of it; dm-0's own dev file gives
        // 254:0, which matches the mountinfo line of the mapper mount.
        fs::create_directories(root() + "/class/block/sdb1/holders/dm-0");
        write("class/block/dm-0/dev", "254:0");
        write("class/block/sdc/dev", "8:32");
        write("class/block/sdc/size", "2048");
        write("class/block/loop4/size", "0"); // unbound
        // Only sdb gets a delete file, so eject can succeed for sdb alone.
        write("block/sdb/device/delete", "");
        // sdb2's mount reports 0:45, which is no sdb device number, so it can only be matched
        // through this btrfs devices entry.
        write("fs/btrfs/4f2a/devices/sdb2", ""); // the btrfs on sdb2 is mounted
    }
    std::string root() const { return dir_.path() + "/sys"; }
    void write(const std::string& relative, const std::string& text) {
        const fs::path path = root() + "/" + relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // Each call rewrites the same mountinfo file. The sysfs files are read when asked, as the
    // medium test shows by writing a file after the control was built.
    LinuxDiskControl control(const std::string& mountinfo) {
        const std::string path = dir_.path() + "/mountinfo";
        std::ofstream(path) << mountinfo;
        return LinuxDiskControl(
            {path, root(), dir_.path() + "/dev", "/proc/swaps", dir_.path() + "/proc"});
    }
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
    // The expected list is the sdb lines in reverse mountinfo order (ids 34, 32, 31, 30), so the
    // bind mount on top comes before the mount it sits on. The \040 in the mount point is read as
    // a space, and the fuse line is left out.
    EXPECT_EQ(got,
              (std::vector<std::pair<std::string, std::string>>{{"sdb1", "/media/u/One/bind"},
                                                                {"sdb2", "/media/u/Pool"},
                                                                {"dm-0", "/media/u/Secret Files"},
                                                                {"sdb1", "/media/u/One"}}));
    // Each device comes once, though sdb1 has two mounts.
    EXPECT_EQ(c.mountedDevices("sdb"), (std::vector<std::string>{"sdb1", "sdb2", "dm-0"}));
    EXPECT_EQ(c.mountedDevices("sdc"), std::vector<std::string>{"sdc"});
    EXPECT_TRUE(c.mountedDevices("sdz").empty());
    EXPECT_TRUE(c.unmountWhole("sdz", false) == std::nullopt); // nothing mounted: nothing to do
}

TEST_F(DiskTree, EjectRemovesADiskThroughSysfsOrSaysItCannot) {
    auto c = control("");
    EXPECT_EQ(c.eject("sdb"), std::nullopt);
    std::ifstream in(root() + "/block/sdb/device/delete");
    std::string written;
    std::getline(in, written);
    EXPECT_EQ(written, "1");

    // sdc has no device/delete file, so the answer is ENOTSUP rather than success.
    EXPECT_EQ(c.eject("sdc"), Dissent::fromErrno(ENOTSUP)); // no way to remove it here
    // A name that climbs out of the block folder is refused before any path is built from it.
    EXPECT_EQ(c.eject("../sdb"), Dissent::fromErrno(EINVAL));
    EXPECT_EQ(c.eject(".."), Dissent::fromErrno(EINVAL));
}

TEST_F(DiskTree, OnlyADeviceWithSizeHasAMedium) {
    auto c = control("");
    EXPECT_TRUE(c.hasMedium("sdc"));
    // loop4's size is 0 and it has no backing file yet, so it has no medium.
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
    // Root links and other cwd and fd links point here, on a different device than the drive, so
    // they must not match.
    const std::string elsewhere = "/proc/self"; // another file system
    const auto process = [&](const std::string& pid, const std::string& name,
                             const std::string& cwd, const std::string& fd,
                             const std::string& maps) {
        const std::string base = dir_.path() + "/proc/" + pid;
        fs::create_directories(base + "/fd");
        fs::create_directory_symlink(cwd, base + "/cwd");
        fs::create_directory_symlink(elsewhere, base + "/root");
        if (!fd.empty())
            fs::create_symlink(fd, base + "/fd/3");
        std::ofstream(base + "/comm") << name << "\n";
        std::ofstream(base + "/maps") << maps;
    };
    // Device 00:00 in this maps line matches nothing asked about.
    const std::string noMaps = "7f00-7f01 r--p 00000000 00:00 0\n";
    process("300", "sh", drive, "", noMaps);
    process("41", "cat", elsewhere, drive + "/notes.txt", noMaps);
    // The maps device field 07:0a is major 7, minor 10, the same as makedev(7, 10) below.
    process("7", "viewer", elsewhere, "", "7f00-7f01 r-xp 00000000 07:0a 12 /media/Stick/lib\n");
    process("9", "other", elsewhere, elsewhere, noMaps);
    // A non-numeric entry under proc must be skipped, not read as a process.
    fs::create_directories(dir_.path() + "/proc/sys"); // not a process

    auto c = control("");
    // pid 300 matches by cwd, 41 by an open fd, 7 by a mapped file, and 9 by nothing. The result
    // is sorted by pid as a number (7, 41, 300), not as text.
    EXPECT_EQ(c.usersOf({info.st_dev, makedev(7, 10)}),
              (std::vector<DiskUser>{{7, "viewer"}, {41, "cat"}, {300, "sh"}}));
    // With no device numbers asked about, no process matches.
    EXPECT_TRUE(c.usersOf({}).empty());
}

TEST(Dissent, CarriesTheErrnoInTheKernelEncodingAndTheSystemText) {
    // EBUSY is 16, or 0x10, and EPERM is 1, so both are shown as that errno added to 0xC000
    // (0xC010 and 0xC001), together with the system's message.
    EXPECT_EQ(Dissent::fromErrno(EBUSY), (Dissent{0xC010, "Device or resource busy"}));
    EXPECT_EQ(Dissent::fromErrno(EPERM), (Dissent{0xC001, "Operation not permitted"}));
}

} // namespace
} // namespace quorvel
