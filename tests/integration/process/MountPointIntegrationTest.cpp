#include "Shared/HelperPolicy.h"
#include "Shared/UniqueFd.h"
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::LoopDrive;

// Removes a folder (and what a test put in it) when the test ends.
struct RemoveAtEnd {
    std::string path;
    ~RemoveAtEnd() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

TEST(MountPointLive, TheRootOfAMountedDriveOnly) {
    QUORVEL_REQUIRE_ROOT();
    std::string why;
    auto drive = LoopDrive::create({.labels = {"QT-PROC-A"}}, &why);
    ASSERT_TRUE(drive) << why;
    const std::string mount = drive->mountPaths().at(0);
    ASSERT_EQ(mount, "/media/QT-PROC-A");
    EXPECT_TRUE(HelperPolicy::isMountPoint(mount));

    fs::create_directory(mount + "/inner");
    EXPECT_FALSE(HelperPolicy::isMountPoint(mount + "/inner"));

    RemoveAtEnd link{"/media/QT-PROC-LINK"};
    fs::remove(link.path);
    fs::create_directory_symlink(mount, link.path);
    EXPECT_FALSE(HelperPolicy::isMountPoint(link.path));

    RemoveAtEnd plain{"/media/QT-PROC-EMPTY"};
    fs::create_directories(plain.path);
    EXPECT_FALSE(HelperPolicy::isMountPoint(plain.path));

    EXPECT_FALSE(HelperPolicy::isMountPoint("/"));
    EXPECT_FALSE(HelperPolicy::isMountPoint(mount + "/"));

    // A mount table that does not list it: the system's word is required.
    test::TempDir fixture;
    const std::string table = fixture.path() + "/mountinfo";
    std::ofstream(table) << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    EXPECT_FALSE(HelperPolicy::isMountPoint(mount, table));

    drive.reset();
    EXPECT_FALSE(HelperPolicy::isMountPoint(mount));
}

// Decided on the folder already open, not on what the path names by then: the empty folder below
// a drive mounted after it was opened, and a drive's root detached after it was opened, are not
// the drive.
TEST(MountPointLive, AnOpenFolderIsTheDriveOnlyWhileItIsItsMountedRoot) {
    QUORVEL_REQUIRE_ROOT();
    const std::string path = "/media/QT-PROC-RACE";
    RemoveAtEnd folder{path};
    fs::create_directories(path);
    const auto openFolder = [&] {
        return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    };
    const UniqueFd below = openFolder();
    ASSERT_GE(below.get(), 0);
    std::string why;
    auto drive = LoopDrive::create({.labels = {"QT-PROC-RACE"}}, &why);
    ASSERT_TRUE(drive) << why;
    ASSERT_EQ(drive->mountPaths().at(0), path);
    const UniqueFd root = openFolder();
    ASSERT_GE(root.get(), 0);

    EXPECT_TRUE(HelperPolicy::isMountPoint(path));
    EXPECT_FALSE(HelperPolicy::isOpenMountPoint(below.get(), path));
    EXPECT_TRUE(HelperPolicy::isOpenMountPoint(root.get(), path));
    ASSERT_EQ(::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW), 0);
    EXPECT_FALSE(HelperPolicy::isOpenMountPoint(root.get(), path));
    EXPECT_FALSE(HelperPolicy::isOpenMountPoint(below.get(), path));
}

TEST(MountPointLive, EveryVolumeRootAndEscapedNames) {
    QUORVEL_REQUIRE_ROOT();
    // /run/media may not exist yet; leave the system as it was.
    const bool hadRunMedia = fs::exists("/run/media");
    struct RestoreRunMedia {
        bool had;
        ~RestoreRunMedia() {
            std::error_code ec;
            if (!had)
                fs::remove("/run/media", ec); // only when empty
        }
    } restore{hadRunMedia};
    RemoveAtEnd userFolder{"/media/QT-PROC-U"};
    RemoveAtEnd runUserFolder{"/run/media/QT-PROC-U"};
    for (const std::string root : {"/media/QT-PROC-U", "/run/media/QT-PROC-U"}) {
        std::string why;
        auto drive = LoopDrive::create({.labels = {"QT-PROC B"}, .mountRoot = root}, &why);
        ASSERT_TRUE(drive) << why;
        EXPECT_TRUE(HelperPolicy::isMountPoint(root + "/QT-PROC B")) << root;
    }
}

TEST(MountPointLive, AFolderOfTheRootFilesystemBoundThereIsNot) {
    QUORVEL_REQUIRE_ROOT();
    RemoveAtEnd source{"/var/tmp/QT-PROC-BIND-SRC"};
    RemoveAtEnd target{"/media/QT-PROC-BIND"};
    fs::create_directories(source.path);
    fs::create_directories(target.path);
    ASSERT_EQ(test::run({"/usr/bin/mount", "--bind", source.path, target.path}), 0);
    EXPECT_FALSE(HelperPolicy::isMountPoint(target.path));
    test::run({"/usr/bin/umount", "-l", target.path});
}

// A folder of a drive bound under /media is not a drive either: the helper refuses it (the drive
// itself stays its own).
TEST(MountPointLive, AFolderOfADriveBoundThereIsNot) {
    QUORVEL_REQUIRE_ROOT();
    const std::string tag = std::to_string(::getpid());
    std::string why;
    auto drive = LoopDrive::create({.labels = {"QTM-BD" + tag}}, &why);
    ASSERT_TRUE(drive) << why;
    fs::create_directory(drive->mountPaths().at(0) + "/Photos");
    RemoveAtEnd target{"/media/QTM-BDF" + tag};
    fs::create_directories(target.path);
    ASSERT_EQ(
        test::run({"/usr/bin/mount", "--bind", drive->mountPaths().at(0) + "/Photos", target.path}),
        0);
    EXPECT_FALSE(HelperPolicy::isMountPoint(target.path));
    EXPECT_TRUE(HelperPolicy::isMountPoint(drive->mountPaths().at(0)));
    test::run({"/usr/bin/umount", target.path});
}

// btrfs gives the mounted subvolume an anonymous device number that differs from the one the
// mount table shows: the root of the mount is told by the kernel's mount id instead.
TEST(MountPointLive, RootOfABtrfsAndAnExt4Drive) {
    QUORVEL_REQUIRE_ROOT();
    const std::string tag = std::to_string(::getpid());
    for (const std::string fsType : {"btrfs", "ext4"}) {
        SCOPED_TRACE(fsType);
        std::string why;
        auto drive = LoopDrive::create(
            {.labels = {"QTM-" + fsType.substr(0, 2) + tag}, .sizeMiB = 128, .fsType = fsType},
            &why);
        ASSERT_TRUE(drive) << why;
        const std::string mount = drive->mountPaths().at(0);
        EXPECT_TRUE(HelperPolicy::isMountPoint(mount));
        fs::create_directory(mount + "/inner");
        EXPECT_FALSE(HelperPolicy::isMountPoint(mount + "/inner"));
        EXPECT_FALSE(HelperPolicy::isMountPoint(mount + "/"));
    }
}

// Only what an external drive would be: a tmpfs or a drive mounted deeper is not a mounted drive.
TEST(MountPointLive, TmpfsAndDeepMountsAreNot) {
    QUORVEL_REQUIRE_ROOT();
    const std::string tag = std::to_string(::getpid());
    RemoveAtEnd ram{"/media/QTM-RAM" + tag};
    fs::create_directories(ram.path);
    ASSERT_EQ(test::run({"/usr/bin/mount", "-t", "tmpfs", "tmpfs", ram.path}), 0);
    struct Unmount {
        std::string path;
        ~Unmount() { test::run({"/usr/bin/umount", "-l", path}); }
    } unmountRam{ram.path};
    EXPECT_FALSE(HelperPolicy::isMountPoint(ram.path));

    RemoveAtEnd deep{"/media/QTM-X" + tag};
    std::string why;
    auto drive =
        LoopDrive::create({.labels = {"QTM-DEEP"}, .mountRoot = deep.path + "/deep"}, &why);
    ASSERT_TRUE(drive) << why;
    EXPECT_FALSE(HelperPolicy::isMountPoint(drive->mountPaths().at(0)));
}

} // namespace
} // namespace quorvel
