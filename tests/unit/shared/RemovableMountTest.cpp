#include "Shared/RemovableMount.h"

#include "tests/support/TestSupport.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <unistd.h>

namespace quorvel {
namespace {

TEST(RemovableMount, PathsFromTheUserAreReadAsPaths) {
    struct Case {
        const char* given;
        const char* expected;
    } const cases[] = {
        {"/media/Stick", "/media/Stick"},
        {"/media/Stick/", "/media/Stick"},
        {"/media/Stick//", "/media/Stick"},
        {"/media/./Stick", "/media/Stick"},
        {"//media///Stick", "/media/Stick"},
        {"/media/x/../Stick", "/media/Stick"},
        {"Stick", "/media/Stick"},
        {"./Stick/", "/media/Stick"},
        {"../media/Stick", "/media/Stick"},
        {".", "/media"},
        {"/", "/"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RemovableMount::normalized(c.given, "/media"), c.expected) << c.given;
}

MountEntry entry(unsigned major, std::string point, std::string fsType, std::string source,
                 std::string root = "/") {
    MountEntry e;
    e.major = major;
    e.minor = 5;
    e.root = std::move(root);
    e.mountPoint = std::move(point);
    e.fsType = std::move(fsType);
    e.source = std::move(source);
    return e;
}

TEST(RemovableMount, OnlyRemovableShapesBackedByABlockDeviceAndMountedWhole) {
    struct Case {
        MountEntry entry;
        bool accepted;
    } const cases[] = {
        {entry(8, "/media/Stick", "vfat", "/dev/sdb1"), true},
        {entry(8, "/media/me/Stick", "ext4", "/dev/sdb1"), true},
        {entry(8, "/run/media/me/Stick", "exfat", "/dev/sdb1"), true},
        {entry(8, "/media/me/Stick", "fuseblk", "/dev/sdb1"), true}, // ntfs-3g: a real number
        {entry(0, "/media/Pool", "btrfs", "/dev/loop4"), true},      // btrfs: an anonymous one
        {entry(8, "/media/x/deep/er", "ext4", "/dev/sdb1"), false},
        {entry(8, "/run/media/Stick", "ext4", "/dev/sdb1"), false},
        {entry(8, "/mnt/Stick", "ext4", "/dev/sdb1"), false},
        {entry(254, "/", "ext4", "/dev/vda"), false},
        {entry(0, "/media/RAM", "tmpfs", "tmpfs"), false},
        {entry(0, "/media/RAM", "tmpfs", "/dev/sdb1"), false}, // any source text can be given
        {entry(0, "/media/share", "nfs4", "server:/export"), false},
        // FUSE programs choose their source freely; the kernel backs them with no device.
        {entry(0, "/media/me/Stick", "fuse.fake", "/dev/sdb1"), false},
        {entry(0, "/media/me/Stick", "fuse", "/dev/sdb1"), false},
        {entry(0, "/media/Pool", "btrfs", "pool"), false},
        // A folder of a drive bound there is not a drive.
        {entry(8, "/media/me/Photos", "ext4", "/dev/sdb1", "/DCIM"), false},
        {entry(0, "/media/Pool", "btrfs", "/dev/loop4", "/@home"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RemovableMount::accepts(c.entry), c.accepted)
            << c.entry.mountPoint << " " << c.entry.fsType << " " << c.entry.root;
}

// The device behind a mount comes from the kernel's word: the mount's device number, or for
// btrfs the source only when btrfs lists that device as its own.
TEST(RemovableMount, BackingDeviceIsWhatTheKernelSays) {
    test::TempDir dir;
    const std::string sys = dir.path() + "/sys";
    const auto write = [&](const std::string& relative, const std::string& text = "") {
        const auto path = std::filesystem::path(sys) / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    };
    for (const std::string name : {"sdb1", "loop4", "dm-0"}) {
        std::filesystem::create_directories(sys + "/devices/" + name);
        std::filesystem::create_directories(sys + "/class/block");
        std::filesystem::create_symlink(sys + "/devices/" + name, sys + "/class/block/" + name);
    }
    write("devices/dm-0/dm/name", "luks-1\n");
    std::filesystem::create_directories(sys + "/dev/block");
    std::filesystem::create_symlink(sys + "/devices/sdb1", sys + "/dev/block/8:17");
    write("fs/btrfs/9f1e/devices/loop4");
    write("fs/btrfs/9f1e/devices/dm-0");
    const RemovableMount::DeviceRoots roots{sys, dir.path() + "/dev"};

    struct Case {
        MountEntry entry;
        std::optional<std::string> device;
    } const cases[] = {
        {[] {
             auto e = entry(8, "/media/A", "ext4", "/dev/whatever");
             e.minor = 17;
             return e;
         }(),
         "sdb1"},
        {entry(8, "/media/A", "ext4", "/dev/sdb1"), std::nullopt}, // 8:5 is no device here
        {entry(0, "/media/Pool", "btrfs", "/dev/loop4"), "loop4"},
        {entry(0, "/media/Pool", "btrfs", "/dev/mapper/luks-1"), "dm-0"},
        {entry(0, "/media/Pool", "btrfs", "/dev/sdb1"), std::nullopt}, // not one of btrfs'
        {entry(0, "/media/Fake", "fuse.fake", "/dev/loop4"), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RemovableMount::backingDevice(c.entry, roots), c.device)
            << c.entry.fsType << " " << c.entry.source;
}

TEST(RemovableMount, WhoseDrivesAUserSees) {
    const RemovableMount::User root{0, "root"}, alice{1000, "alice"}, bob{1001, "bob"},
        nameless{1002, ""};
    struct Case {
        const char* path;
        bool root, alice, bob, nameless;
    } const cases[] = {
        {"/media/Stick", true, true, true, true}, // mounted by the system for everyone
        {"/media/alice/Stick", true, true, false, false},
        {"/run/media/alice/Stick", true, true, false, false},
        {"/media/bob/Stick", true, false, true, false},
        {"/run/media/bob/Stick", true, false, true, false},
        {"/media/alice", true, true, true, true}, // one component: a drive labelled "alice"
        {"/media/Alice/Stick", true, false, false, false},
        {"/media/alicex/Stick", true, false, false, false},
        {"/run/media/alice", false, false, false, false},
        {"/media/alice/Stick/deeper", false, false, false, false},
        {"/media/alice/../bob/Stick", false, false, false, false},
        {"/mnt/alice/Stick", false, false, false, false},
        {"/", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(RemovableMount::isVisibleTo(c.path, root), c.root);
        EXPECT_EQ(RemovableMount::isVisibleTo(c.path, alice), c.alice);
        EXPECT_EQ(RemovableMount::isVisibleTo(c.path, bob), c.bob);
        EXPECT_EQ(RemovableMount::isVisibleTo(c.path, nameless), c.nameless);
    }
    EXPECT_EQ(RemovableMount::currentUser().uid, ::getuid());
}

// A drive is a user's only when no mount of its file system, wherever it is, was made for
// someone else: root binding Alice's stick into Bob's folder makes it neither's.
TEST(RemovableMount, AFileSystemMountedForTwoUsersIsNeithers) {
    const RemovableMount::User root{0, "root"}, alice{1000, "alice"}, bob{1001, "bob"};
    const auto at = [](unsigned major, unsigned minor, const char* point) {
        MountEntry e = entry(major, point, "ext4", "/dev/sdx");
        e.minor = minor;
        return e;
    };
    const std::vector<MountEntry> table = {
        at(8, 1, "/"),
        at(8, 17, "/media/alice/Stick"),
        at(8, 17, "/media/bob/BIND"),      // the bind of Alice's stick
        at(8, 33, "/media/bob/Own"),       // Bob's own stick
        at(8, 33, "/mnt/copy"),            // bound where no user is named: nobody's
        at(8, 49, "/media/Shared"),        // mounted by the system for everyone
        at(8, 49, "/media/alice/Shared"),  // ... and bound for Alice
        at(0, 60, "/media/bob/Btrfs"),     // btrfs: one anonymous number for its mounts
        at(0, 60, "/run/media/alice/Sub"), //
        at(0, 61, "/media/alice/OtherFs"), // another file system with a number of its own
    };
    struct Case {
        const char* path;
        bool root, alice, bob;
    } const cases[] = {
        {"/media/alice/Stick", true, false, false},  {"/media/bob/BIND", true, false, false},
        {"/media/bob/Own", true, false, true},       {"/media/Shared", true, true, false},
        {"/media/alice/Shared", true, true, false},  {"/media/bob/Btrfs", true, false, false},
        {"/media/alice/OtherFs", true, true, false}, {"/media/bob/Gone", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(RemovableMount::isUsersFileSystem(c.path, table, root), c.root);
        EXPECT_EQ(RemovableMount::isUsersFileSystem(c.path, table, alice), c.alice);
        EXPECT_EQ(RemovableMount::isUsersFileSystem(c.path, table, bob), c.bob);
    }
}

// Wherever a mount of the file system is: one inside a folder of another user (root binding
// Alice's stick into Bob's home) makes the drive not Alice's; one in her own folder or in root's
// does not, nor does a folder that cannot be looked at. The mount point's own folder, which is
// the drive's root once mounted, does not count.
TEST(RemovableMount, AMountInsideAnotherUsersFolderIsTheirs) {
    const RemovableMount::User root{0, "root"}, alice{1000, "alice"}, bob{1001, "bob"};
    const std::map<std::string, uint32_t> owners = {
        {"/home", 0},          {"/home/bob", 1001}, {"/home/bob/deep", 0},
        {"/home/alice", 1000}, {"/srv", 0},         {"/srv/x", 0},
        {"/media", 0},         {"/media/alice", 0}, {"/media/Shared", 1001},
    };
    std::vector<std::string> asked;
    const RemovableMount::FolderOwner owner = [&](const std::string& folder) {
        asked.push_back(folder);
        const auto it = owners.find(folder);
        return it == owners.end() ? std::nullopt : std::optional(it->second);
    };
    struct Case {
        const char* mount;
        bool alice, bob;
    } const cases[] = {
        {"/home/bob/fromalice", true, false},
        {"/home/bob/deep/deeper/x", true, false}, // below Bob's folder, however deep
        {"/home/alice/copy", false, true},
        {"/srv/x/y", false, false},
        {"/media/Shared", false, false},        // its own root folder is Bob's: not counted
        {"/media/Shared/in/side", true, false}, // inside the folder Bob owns
        {"/unknown/folder/x", false, false},    // nobody known
        {"/media/bob/Stick", true, false},      // by its path
        {"relative/path", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mount);
        EXPECT_EQ(RemovableMount::isAnotherUsers(c.mount, alice, owner), c.alice);
        EXPECT_EQ(RemovableMount::isAnotherUsers(c.mount, bob, owner), c.bob);
        EXPECT_FALSE(RemovableMount::isAnotherUsers(c.mount, root, owner));
    }
    asked.clear();
    RemovableMount::isAnotherUsers("/srv/x/y/z", alice, owner);
    EXPECT_EQ(asked, (std::vector<std::string>{"/srv", "/srv/x", "/srv/x/y"}));

    const auto at = [](unsigned minor, const char* point) {
        MountEntry e = entry(8, point, "ext4", "/dev/sdx");
        e.minor = minor;
        return e;
    };
    const std::vector<MountEntry> table = {
        at(17, "/media/alice/Stick"), at(17, "/home/bob/fromalice"), // the attack
        at(33, "/media/alice/Own"),   at(33, "/home/alice/copy"),    // her own folder
        at(49, "/media/alice/Srv"),   at(49, "/srv/x/y"),            // root's folder
    };
    EXPECT_FALSE(RemovableMount::isUsersFileSystem("/media/alice/Stick", table, alice, owner));
    EXPECT_TRUE(RemovableMount::isUsersFileSystem("/media/alice/Stick", table, root, owner));
    EXPECT_TRUE(RemovableMount::isUsersFileSystem("/media/alice/Own", table, alice, owner));
    EXPECT_TRUE(RemovableMount::isUsersFileSystem("/media/alice/Srv", table, alice, owner));
    // The real folders: /proc's own belong to root, and a folder that is not there counts for no
    // one.
    EXPECT_EQ(RemovableMount::folderOwner("/proc"), std::optional<uint32_t>(0));
    EXPECT_EQ(RemovableMount::folderOwner("/nonexistent-quorvel"), std::nullopt);
}

} // namespace
} // namespace quorvel
