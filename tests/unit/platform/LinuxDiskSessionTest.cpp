/*
 * Tests LinuxDiskSession against fake sysfs trees, udev records and mount tables that DiskFixture
 * writes to disk. Each test arranges disks, partitions, stacked devices and mount lines on a
 * fixture, then opens a session on it and either checks the drives that Volume::mounted and
 * Drive::group build from it, or asks the session directly through describe, resources,
 * physicalWholeDisk, isRemovableMount and diskForVolumePath. Several tests swap the probe or
 * capacity hooks in paths() to count calls, or watch the mount table with inotify to count opens.
 * MountTable::parse and isListening are tested alone on literal text.
 */
#include "Core/Drive.h"
#include "Core/Volume.h"
#include "DiskFixture.h"
#include "Shared/Text.h"
#include "Shared/UniqueFd.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace quorvel {
namespace {

using test::DiskFixture;

// Builds a new session from the fixture as it stands at each call and groups its mounted volumes
// into drives, so a test arranges everything before calling it.
std::vector<Drive> drivesOf(const DiskFixture& fixture) {
    auto session = fixture.session();
    return Drive::group(Volume::mounted(*session));
}

TEST(LinuxDiskSession, UsbStickWithTwoPartitionsIsOneDrive) {
    DiskFixture f;
    f.disk("sdb", "8:16", {DiskFixture::usbPath, false, "Cruzer Blade"});
    f.partition("sdb", "sdb1", "8:17");
    f.partition("sdb", "sdb2", "8:18");
    // ID_FS_LABEL_ENC holds the escaped label; the expected name "My Stick" shows it wins over the
    // plain ID_FS_LABEL "MY_STICK".
    f.udevData("sdb1", {"ID_BUS=usb", "ID_FS_LABEL=MY_STICK", "ID_FS_LABEL_ENC=My\\x20Stick",
                        "ID_FS_VERSION=FAT16"});
    f.udevData("sdb2", {"ID_BUS=usb", "ID_FS_LABEL=DATA"});
    // Each fixture line reads "major:minor mount-point type source"; \040 is the mount table's
    // escape for a space, so the mount path becomes "/media/me/My Stick".
    f.mounts({"8:17 /media/me/My\\040Stick vfat /dev/sdb1", "8:18 /media/me/DATA exfat /dev/sdb2"});
    // 16,800,000 bytes shows as "16.8 MB" in the summaries, counted in units of 1000.
    f.size("/media/me/My Stick", 16'800'000);

    const auto drives = drivesOf(f);
    ASSERT_EQ(drives.size(), 1u);
    const Drive& drive = drives[0];
    EXPECT_EQ(drive.id, "sdb");
    // The name joins both labels with DATA first, which matches sdb1's volume sitting at index 1
    // below.
    EXPECT_EQ(drive.name(), "DATA and My Stick");
    EXPECT_EQ(drive.summary(), "2 volumes on one disk · ExFAT, FAT16");
    EXPECT_FALSE(drive.isDiskImage());
    const Volume& stick = drive.volumes[1];
    EXPECT_EQ(stick.mountPath, "/media/me/My Stick");
    EXPECT_EQ(stick.bsdName, "sdb1");
    EXPECT_EQ(stick.wholeDiskBSDName, "sdb");
    EXPECT_EQ(stick.physicalDiskBSDName, "sdb");
    EXPECT_EQ(stick.summary(), "16.8 MB · FAT16");

    auto session = f.session();
    auto description = session->describe("sdb1");
    ASSERT_TRUE(description);
    EXPECT_EQ(description->deviceModel, "Cruzer Blade");
    EXPECT_EQ(description->deviceInternal, false);
    // vfat is described as kind "msdos", and its format carries the FAT16 version taken from
    // ID_FS_VERSION.
    EXPECT_EQ(description->volumeKind, "msdos");
    EXPECT_EQ(description->volumePath, "/media/me/My Stick");
    auto resources = session->resources("/media/me/My Stick");
    ASSERT_TRUE(resources);
    EXPECT_EQ(resources->isInternal, false);
    EXPECT_EQ(resources->isEjectable, true);
    EXPECT_EQ(resources->isLocal, true);
    EXPECT_EQ(resources->formatDescription, "MS-DOS (FAT16)");
    // The whole disk still has a description; only its partitions are mounted, so it has no volume
    // path.
    EXPECT_EQ(session->describe("sdb")->volumePath, std::nullopt); // the disk itself is not mounted
}

TEST(LinuxDiskSession, LoopDeviceIsADiskImage) {
    DiskFixture f;
    // With no bus path, removable flag or model, the loop device is told apart only by its name.
    f.disk("loop3", "7:3", {});
    f.mounts({"7:3 /media/QT-IMG ext4 /dev/loop3"});
    f.size("/media/QT-IMG", 16'800'000);

    const auto drives = drivesOf(f);
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0].id, "loop3");
    EXPECT_TRUE(drives[0].isDiskImage());
    // With no label from udev, the name falls back to the mount point's last component.
    EXPECT_EQ(drives[0].name(), "QT-IMG"); // no label known: the folder's name
    EXPECT_EQ(drives[0].summary(), "16.8 MB · ext4 disk image");
    EXPECT_EQ(f.session()->describe("loop3")->deviceModel, "Disk Image");
}

TEST(LinuxDiskSession, InternalFixedDiskIsLeftOutInternalRemovableCounts) {
    DiskFixture f;
    // By the test's name, the SATA disk with false is fixed and left out, while the MMC disk with
    // true counts.
    f.disk("sda", "8:0", {DiskFixture::sataPath, false, "Samsung SSD"});
    f.partition("sda", "sda2", "8:2");
    f.disk("mmcblk0", "179:0", {DiskFixture::mmcPath, true, ""});
    f.partition("mmcblk0", "mmcblk0p1", "179:1");
    f.mounts({"8:2 /media/me/Data ext4 /dev/sda2", "179:1 /media/me/CARD vfat /dev/mmcblk0p1"});

    const auto drives = drivesOf(f);
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0].id, "mmcblk0");
    // vfat without an ID_FS_VERSION shows as FAT32.
    EXPECT_EQ(drives[0].format(), "FAT32");

    auto session = f.session();
    auto fixed = session->resources("/media/me/Data");
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->isInternal, true);
    EXPECT_EQ(fixed->isRemovable, false);
    EXPECT_EQ(fixed->isEjectable, false);
}

TEST(LinuxDiskSession, VolumeWithoutReadableDescriptionGroupsByMountPath) {
    DiskFixture f;
    // A device the sysfs tree does not know (it went away between the two reads).
    f.mounts({"8:33 /media/me/GONE xfs /dev/sdc1"});
    const auto drives = drivesOf(f);
    ASSERT_EQ(drives.size(), 1u);
    // With no sysfs entry for sdc1, the mount path itself serves as the drive's id and the volume
    // has no device name.
    EXPECT_EQ(drives[0].id, "/media/me/GONE");
    EXPECT_EQ(drives[0].format(), "XFS"); // from the file system's own description
    EXPECT_FALSE(drives[0].volumes[0].bsdName);
    EXPECT_FALSE(f.session()->describe("sdc1"));
}

TEST(LinuxDiskSession, DeviceMapperStackWalksToThePhysicalDisk) {
    DiskFixture f;
    f.disk("sdc", "8:32", {DiskFixture::usbPath, false, "Extreme"});
    f.partition("sdc", "sdc1", "8:33");
    // dm-0 sits on sdc1 and dm-1 on dm-0, so finding the physical disk means walking two mapper
    // levels and then the partition.
    f.stacked("dm-0", "254:0", {"sdc1"}, "luks-1234");
    f.stacked("dm-1", "254:1", {"dm-0"}, "vg-data");
    // btrfs reports an anonymous device number: found through /dev/mapper/<name>, which btrfs
    // lists as its own.
    f.btrfs("5e3c", {"dm-1"});
    // 0:45 matches no device in sysfs; the source /dev/mapper/vg-data is matched to dm-1 only
    // because the btrfs entry above lists dm-1.
    f.mounts({"0:45 /media/me/Secret btrfs /dev/mapper/vg-data"});

    auto session = f.session();
    EXPECT_EQ(session->physicalWholeDisk("dm-1"), "sdc");
    EXPECT_EQ(session->physicalWholeDisk("sdc1"), "sdc");
    EXPECT_EQ(session->physicalWholeDisk("sdc"), "sdc");
    EXPECT_EQ(session->wholeDisk("sdc1"), "sdc");
    // dm-1 is not a partition of anything, so its whole disk is itself, while its physical disk is
    // sdc.
    EXPECT_EQ(session->wholeDisk("dm-1"), "dm-1");
    EXPECT_EQ(session->physicalWholeDisk("nosuch"), std::nullopt);
    // A name with path steps is refused rather than followed outside the block class.
    EXPECT_EQ(session->physicalWholeDisk("../../etc"), std::nullopt);
    // describe takes device names, so a mount path gets nothing.
    EXPECT_EQ(session->describe("/media/me/Secret"), std::nullopt);

    const auto drives = Drive::group(Volume::mounted(*session));
    ASSERT_EQ(drives.size(), 1u);
    const Volume& v = drives[0].volumes[0];
    EXPECT_EQ(v.bsdName, "dm-1");
    EXPECT_EQ(v.wholeDiskBSDName, "dm-1");
    EXPECT_EQ(v.physicalDiskBSDName, "sdc");
    EXPECT_EQ(drives[0].id, "sdc");
    EXPECT_EQ(v.format, "Btrfs");
    // A mapper device has no model of its own; it reports the one found at the end of the stack.
    EXPECT_EQ(session->describe("dm-1")->deviceModel, "Extreme"); // the physical device's
}

TEST(LinuxDiskSession, WhichMountsAreListed) {
    DiskFixture f;
    f.disk("sdb", "8:16", {DiskFixture::usbPath, true, "Reader"});
    f.partition("sdb", "sdb1", "8:17");
    f.partition("sdb", "sdb2", "8:18");
    f.disk("sdd", "8:48", {DiskFixture::usbPath, false, "Portable"});
    f.disk("sde", "8:64", {DiskFixture::usbPath, false, "Pool"});
    // UDISKS_IGNORE hides sdb2: its mount point is missing even from mountedVolumePaths below.
    f.udevData("sdb2", {"UDISKS_IGNORE=1"});
    f.udevData("sdd", {"ID_FS_TYPE=ntfs", "ID_FS_LABEL=Backup"});
    f.mounts({
        "8:17 /mnt/stick vfat /dev/sdb1",           // outside the volume roots
        "8:18 /media/me/HIDDEN vfat /dev/sdb2",     // hidden by udisks
        "0:50 /media/me/share nfs4 server:/export", // a network file system
        "8:17 /media/me/TWICE vfat /dev/sdb1",
        "8:17 /media/me/TWICE vfat /dev/sdb1",        // stacked on the same folder: listed once
        "8:48 /media/me/Backup fuseblk /dev/sdd",     // NTFS through FUSE
        "0:51 /media/RAM tmpfs tmpfs",                // no block device behind it
        "8:17 /media/x/deep/er vfat /dev/sdb1",       // deeper than the volume roots allow
        "0:52 /media/me/Pool btrfs /dev/sde",         // an anonymous number, a device source
        "8:17 /media/me/Photos vfat /dev/sdb1 /DCIM", // a folder of a drive bound there
        "0:53 /media/me/Fake fuse.fake /dev/sdd",     // FUSE claiming a device
        "0:54 /media/me/Claim btrfs /dev/sdd", // a device btrfs does not list (gone meanwhile)
    });
    f.btrfs("0c1b", {"sde"});
    auto session = f.session();
    // The fixture's own /proc and / come first, then each given mount point once in table order;
    // TWICE appears once although mounted twice, and HIDDEN not at all.
    EXPECT_EQ(session->mountedVolumePaths(),
              (std::vector<std::string>{"/proc", "/", "/mnt/stick", "/media/me/share",
                                        "/media/me/TWICE", "/media/me/Backup", "/media/RAM",
                                        "/media/x/deep/er", "/media/me/Pool", "/media/me/Photos",
                                        "/media/me/Fake", "/media/me/Claim"}));
    EXPECT_FALSE(session->isRemovableMount("/media/RAM"));
    EXPECT_FALSE(session->isRemovableMount("/media/x/deep/er"));
    EXPECT_FALSE(session->isRemovableMount("/mnt/stick"));
    EXPECT_FALSE(session->isRemovableMount("/media/me/nothing"));
    // Photos mounts only the /DCIM folder of sdb1, so it is not a drive.
    EXPECT_FALSE(session->isRemovableMount("/media/me/Photos"));
    EXPECT_FALSE(session->isRemovableMount("/media/me/Fake"));
    EXPECT_TRUE(session->isRemovableMount("/media/me/Pool"));
    // The Pool btrfs has an anonymous number; sde is found because the btrfs entry lists it.
    EXPECT_EQ(session->diskForVolumePath("/media/me/Pool"), "sde");
    EXPECT_EQ(session->diskForVolumePath("/media/me/Fake"), std::nullopt);
    // Claim names /dev/sdd, but the btrfs entry for its file system was never written, so no disk
    // is taken for it.
    EXPECT_EQ(session->diskForVolumePath("/media/me/Claim"), std::nullopt);
    EXPECT_EQ(session->resources("/")->isRootFileSystem, true);
    EXPECT_EQ(session->resources("/media/me/share")->isLocal, false);

    std::vector<std::string> listed;
    // The expected list is in name order; Backup is fuseblk on sdd, shown as NTFS from udev's
    // ID_FS_TYPE.
    for (const auto& v : Volume::mounted(*session))
        listed.push_back(v.name + " " + v.format);
    // The btrfs whose source btrfs does not list still counts as a drive, but the disk it
    // names is not taken for its own.
    EXPECT_EQ(listed, (std::vector<std::string>{"Backup NTFS", "Claim Btrfs", "Pool Btrfs",
                                                "TWICE FAT32"}));
    // Index 1 is Claim: it is listed as a volume but without a device.
    EXPECT_EQ(Volume::mounted(*session)[1].bsdName, std::nullopt);
}

// Something without a device mounted over a drive's folder (a user's FUSE program) covers the
// drive but does not make it another thing: the drive is still listed there by its own mount. A
// drive mounted over something else is the drive, and a cover with no drive below is none.
TEST(LinuxDiskSession, ADriveCoveredByAMountWithoutADeviceIsStillListed) {
    DiskFixture f;
    f.disk("sdb", "8:16", {DiskFixture::usbPath, true, "Reader"});
    f.partition("sdb", "sdb1", "8:17");
    f.disk("sdc", "8:32", {DiskFixture::usbPath, true, "Stick"});
    f.udevData("sdb1", {"ID_FS_TYPE=ext4", "ID_FS_LABEL=Covered"});
    f.udevData("sdc", {"ID_FS_TYPE=vfat", "ID_FS_LABEL=OnTop"});
    f.mounts({});
    // f.mounts({}) writes the fixture's table with no given lines; raw mountinfo lines are then
    // appended with their parent ids, so 101 sits on the drive's mount 100 and 102 on 101.
    std::ofstream(f.mountInfo(), std::ios::app)
        << "100 27 8:17 / /media/me/Covered rw - ext4 /dev/sdb1 rw\n"
           "101 100 0:60 / /media/me/Covered rw - fuse.sshfs host: rw,user_id=1001\n"
           "102 101 0:61 / /media/me/Covered rw - tmpfs tmpfs rw\n"
           "103 27 0:62 / /media/me/OnTop rw - tmpfs tmpfs rw\n"
           "104 103 8:32 / /media/me/OnTop rw - vfat /dev/sdc rw\n"
           "105 27 0:63 / /media/me/Cover rw - tmpfs tmpfs rw\n"
           "106 105 0:64 / /media/me/Cover rw - fuse.x x rw,user_id=1001\n";
    auto session = f.session();
    EXPECT_TRUE(session->isRemovableMount("/media/me/Covered"));
    // The answer is the mounted device, sdb1, found below the two covers.
    EXPECT_EQ(session->diskForVolumePath("/media/me/Covered"), "sdb1");
    EXPECT_TRUE(session->isRemovableMount("/media/me/OnTop"));
    // Cover is tmpfs under a FUSE mount, with no block device in the stack, so it is not a drive.
    EXPECT_FALSE(session->isRemovableMount("/media/me/Cover"));
    std::vector<std::string> listed;
    for (const auto& v : Volume::mounted(*session))
        listed.push_back(v.mountPath);
    EXPECT_EQ(listed, (std::vector<std::string>{"/media/me/Covered", "/media/me/OnTop"}));
}

TEST(LinuxDiskSession, MissingMountTableGivesNoVolumes) {
    DiskFixture f;
    auto paths = f.paths();
    // Pointing the mount table at a missing file gives empty answers instead of an error.
    paths.mountInfo = paths.sysfsRoot + "/nothing-here";
    LinuxDiskSession session(paths);
    EXPECT_TRUE(session.mountedVolumePaths().empty());
    EXPECT_FALSE(session.resources("/media/x"));
    EXPECT_FALSE(session.diskForVolumePath("/media/x"));
}

TEST(LinuxDiskSession, ParsesMountInfoLines) {
    // The optional fields before "-" vary in count (none, one or two) and are skipped; the garbage
    // line is dropped, leaving three entries.
    const auto entries = MountTable::parse(
        "36 35 98:0 /mnt1 /mnt/a\\040b\\134c rw,noatime master:1 - ext3 /dev/root rw\n"
        "37 35 8:17 / /media/x rw - vfat /dev/sdb1 rw,fmask=0022\n"
        "garbage line\n"
        "38 35 8:18 / /media/y rw shared:2 master:3 - exfat /dev/sdb2 rw\n");
    ASSERT_EQ(entries.size(), 3u);
    // \040 decodes to a space and \134 to a backslash.
    EXPECT_EQ(entries[0].mountPoint, "/mnt/a b\\c");
    EXPECT_EQ(entries[0].major, 98u);
    EXPECT_EQ(entries[1].fsType, "vfat");
    EXPECT_EQ(entries[1].source, "/dev/sdb1");
    EXPECT_EQ(entries[2].minor, 18u);
    EXPECT_EQ(entries[2].fsType, "exfat");
}

// udev's record holds only while udevd runs to keep it current, and only for the disk it saw;
// otherwise the device itself is read.
TEST(LinuxDiskSession, UdevRecordIsTakenOnlyWhileCurrent) {
    struct Case {
        const char* what;
        bool udevd;
        // -1 makes the whole disk's record carry an older sequence number than the disk now has,
        // as if the record described an earlier disk under the same name.
        int seqOffset; // the whole disk's record against its real number
        const char* name;
    } const cases[] = {
        {"current record", true, 0, "RECORDED"},
        {"udevd stopped since", false, 0, "PROBED"},
        {"record of an earlier disk", true, -1, "PROBED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Unpartitioned, the label is in the whole disk's record; partitioned, the disk's record
        // holds only the table type and the partition's own record holds the label.
        for (const bool partitioned : {false, true}) {
            DiskFixture f;
            f.disk("loop3", "7:3", {});
            std::string device = "loop3", dev = "7:3";
            if (partitioned) {
                f.partition("loop3", "loop3p1", "259:0");
                device = "loop3p1";
                dev = "259:0";
            }
            // Reads the diskseq the fixture wrote for loop3, taking 0 when it has none.
            const uint64_t seq =
                std::stoull(readFile(f.sys() + "/class/block/loop3/diskseq").value_or("0"));
            f.udevData("loop3", {partitioned ? "ID_PART_TABLE_TYPE=dos" : "ID_FS_LABEL=RECORDED"},
                       seq + c.seqOffset);
            if (partitioned)
                f.udevData("loop3p1", {"ID_FS_LABEL=RECORDED"});
            f.udevdRunning(c.udevd);
            f.mounts({dev + " /media/L ext4 /dev/" + device});
            auto paths = f.paths();
            std::vector<std::string> probed;
            // The probe counts its calls and answers PROBED, so the name shows which source was
            // used; it must run exactly once when the record is not trusted and never when it is.
            paths.probe =
                [&](const std::string& path,
                    const std::string& type) -> std::optional<LinuxDiskSession::Properties> {
                probed.push_back(path + " " + type);
                return LinuxDiskSession::Properties{{"ID_FS_LABEL", "PROBED"}};
            };
            const LinuxDiskSession session(paths);
            const auto resources = session.resources("/media/L");
            ASSERT_TRUE(resources);
            EXPECT_EQ(resources->name, c.name) << device;
            EXPECT_EQ(probed.size(), std::string(c.name) == "PROBED" ? 1u : 0u);
        }
    }
}

// One listing reads the mount table once, however many drives there are; a request about one
// mount reads only its own disk's volumes.
TEST(LinuxDiskSession, ReadsTheMountTableOncePerEnumeration) {
    DiskFixture f;
    std::vector<std::string> lines;
    // Six loop disks, each its own drive, plus sdb with two partitions: seven drives and eight
    // volumes in all.
    for (int i = 0; i < 6; ++i) {
        const std::string disk = "loop" + std::to_string(i);
        f.disk(disk, "7:" + std::to_string(i), {});
        lines.push_back("7:" + std::to_string(i) + " /media/D" + std::to_string(i) + " ext4 /dev/" +
                        disk);
    }
    f.disk("sdb", "8:16", {DiskFixture::usbPath, false, "Stick"});
    f.partition("sdb", "sdb1", "8:17");
    f.partition("sdb", "sdb2", "8:18");
    lines.push_back("8:17 /media/me/One vfat /dev/sdb1");
    lines.push_back("8:18 /media/me/Two vfat /dev/sdb2");
    f.mounts(lines);
    auto paths = f.paths();
    std::vector<std::string> measured;
    // Records every path whose capacity is measured, to show which volumes a request touched.
    paths.totalCapacity = [&](const std::string& path) -> std::optional<int64_t> {
        measured.push_back(path);
        return 1000;
    };
    const LinuxDiskSession session(paths);

    // Non-blocking, so draining stops when no events are left instead of waiting.
    const UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), f.mountInfo().c_str(), IN_OPEN), 0);
    // Drains the queued events and returns how many opens of the mount table happened since the
    // last call; each event takes its header plus its name length.
    const auto opens = [&] {
        int count = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(watch.get(), buffer, sizeof buffer)) > 0;)
            for (char* p = buffer; p < buffer + n;
                 p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
                ++count;
        return count;
    };

    EXPECT_EQ(Drive::group(Volume::mounted(session)).size(), 7u);
    EXPECT_EQ(opens(), 1);
    // One capacity measurement per volume: six loop mounts plus sdb's two.
    EXPECT_EQ(measured.size(), 8u);

    measured.clear();
    // Only sdb's two volumes are measured, with one read of the table.
    const auto volumes = Volume::onDiskOf("/media/me/Two", session);
    EXPECT_EQ(opens(), 1);
    std::vector<std::string> found;
    for (const auto& v : volumes)
        found.push_back(v.mountPath);
    EXPECT_EQ(found, (std::vector<std::string>{"/media/me/One", "/media/me/Two"}));
    std::sort(measured.begin(), measured.end());
    EXPECT_EQ(measured, found); // no other drive was looked at
    EXPECT_EQ(Volume::onDisk("sdb", session).size(), 2u);
    EXPECT_EQ(opens(), 1);
    // An unknown mount path gives no volumes rather than an error.
    EXPECT_TRUE(Volume::onDiskOf("/media/me/Three", session).empty());
}

TEST(LinuxDiskSession, ListsTheUsersOwnAndMachineWideDrives) {
    DiskFixture f;
    std::vector<std::string> lines;
    const std::vector<std::string> points = {"/media/alice/A", "/media/bob/B", "/media/C",
                                             "/run/media/alice/D", "/run/media/bob/E"};
    for (size_t i = 0; i < points.size(); ++i) {
        f.disk("loop" + std::to_string(i), "7:" + std::to_string(i), {});
        lines.push_back("7:" + std::to_string(i) + " " + points[i] + " ext4 /dev/loop" +
                        std::to_string(i));
    }
    f.mounts(lines);
    // With alice as the user, bob's folders under /media and /run/media are left out and the
    // shared /media/C stays.
    f.user({1000, "alice"});
    std::vector<std::string> listed;
    for (const auto& v : Volume::mounted(*f.session()))
        listed.push_back(v.mountPath);
    EXPECT_EQ(listed,
              (std::vector<std::string>{"/media/alice/A", "/media/C", "/run/media/alice/D"}));
}

TEST(LinuxDiskSession, UdevdRunsWhileItsControlSocketListens) {
    const std::string heading = "Num       RefCount Protocol Flags    Type St Inode Path\n";
    const auto line = [](const std::string& flags, const std::string& path) {
        return "0000000000000000: 00000002 00000000 " + flags + " 0005 01 2102" +
               (path.empty() ? "" : " " + path) + "\n";
    };
    struct Case {
        std::string sockets;
        bool listening;
    } const cases[] = {
        {heading + line("00010000", "/run/udev/control"), true},
        {heading + line("00000000", "/run/udev/control"), false}, // connected, not listening
        {heading + line("00010000", "/run/udev/control2"), false},
        {heading + line("00010000", "@/run/udev/control"), false}, // abstract
        {heading + line("00010000", ""), false},
        {heading, false},
        {line("00010000", "/run/udev/control"), false}, // no heading: the first line is skipped
    };
    for (const auto& c : cases)
        EXPECT_EQ(LinuxDiskSession::isListening(c.sockets, "/run/udev/control"), c.listening)
            << c.sockets;
}

// A machine out of threads: the watch cannot start its thread, so there is none, nothing it
// opened stays open, and the session lists as before (without live updates).
TEST(LinuxDiskSession, WatchWithoutAThreadIsAbsentAndLeavesNothingOpen) {
    // The threadsafe style runs the child from a fresh start of the test binary, so forbidding
    // threads there leaves the parent untouched.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto withoutThreads = [] {
        // Exit code 2 marks a failed setup, apart from 1 for a wrong result.
        if (!test::forbidThreads())
            ::_exit(2);
        const auto openDescriptors = [] {
            std::error_code error;
            // The iterator's own descriptor is counted in both calls alike, so the difference
            // stays exact.
            const auto fds = std::filesystem::directory_iterator("/proc/self/fd", error);
            return std::distance(fds, std::filesystem::directory_iterator());
        };
        const LinuxDiskSession session; // this machine's mount table and libudev
        const auto listed = session.mountedVolumePaths();
        const auto before = openDescriptors();
        // With no thread possible, the watch must come back empty.
        const auto watch = session.watch([] {});
        const bool sound =
            !watch && openDescriptors() == before && session.mountedVolumePaths() == listed;
        ::_exit(sound ? 0 : 1);
    };
    // _exit skips destructors and atexit handlers, so the exit code is exactly the verdict.
    EXPECT_EXIT(withoutThreads(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace quorvel
