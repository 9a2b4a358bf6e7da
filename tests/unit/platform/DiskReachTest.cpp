/*
 * Tests DiskReach on text in the formats of mountinfo, /proc/swaps, maps and io_uring fdinfo. The
 * first test learns peer groups from several mount tables, works out where this view's unmount of
 * the drive reaches, and asks which copies in another view stay mounted. The others parse
 * namespace links and nsfs mounts, overlay options, swap areas, mapped files and an io_uring's
 * registered files.
 */
#include "Platform/DiskReach.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

namespace quorvel {
namespace {

// This view: the drive (device 7:0) at /media/Stick, below /media.
const std::string ours = "1 0 254:0 / / rw shared:1 - ext4 /dev/vda rw\n"
                         "20 1 0:30 / /media rw shared:2 - tmpfs tmpfs rw\n"
                         "30 20 7:0 / /media/Stick rw shared:3 - ext4 /dev/loop0 rw\n";

// Picks the drive's mounts by device number 7:0, the loop device mounted at /media/Stick in ours.
bool isDrive(const MountEntry& entry) {
    return entry.major == 7 && entry.minor == 0;
}

// Which copies of the drive in another view stay when this view unmounts it: only those whose
// parent receives this view's unmount, and that have no mounts of their own inside, go with it.
TEST(DiskReach, CopiesInOtherViewsStayUnlessTheyFollowThisOne) {
    struct Case {
        const char* what;
        std::string ourTable;
        std::string view;
        std::string learnedElsewhere; // a table of yet another view
        std::vector<std::string> staying;
    };
    // In ours, /media is in peer group 2. A view whose /media is a peer of that group or a slave
    // of it (master:2) receives the unmount, so its copy goes; a private /media does not receive
    // it.
    const std::vector<Case> cases = {
        {"a slave view, as systemd gives its services",
         ours,
         "101 100 0:30 / /media rw master:2 - tmpfs tmpfs rw\n"
         "102 101 7:0 / /media/Stick rw master:3 - ext4 /dev/loop0 rw\n",
         "",
         {}},
        {"a peer view",
         ours,
         "101 100 0:30 / /media rw shared:2 - tmpfs tmpfs rw\n"
         "102 101 7:0 / /media/Stick rw shared:3 - ext4 /dev/loop0 rw\n",
         "",
         {}},
        {"a private view",
         ours,
         "101 100 0:30 / /media rw - tmpfs tmpfs rw\n"
         "102 101 7:0 / /media/Stick rw - ext4 /dev/loop0 rw\n",
         "",
         {"/media/Stick"}},
        {"a slave copy with a mount of its own inside",
         ours,
         "101 100 0:30 / /media rw master:2 - tmpfs tmpfs rw\n"
         "102 101 7:0 / /media/Stick rw master:3 - ext4 /dev/loop0 rw\n"
         "103 102 0:40 / /media/Stick/in rw - tmpfs tmpfs rw\n",
         "",
         {"/media/Stick"}},
        // The drive's own mount is shared, its parent private: the unmount travels nowhere.
        {"a shared mount under a private parent",
         "1 0 254:0 / / rw - ext4 /dev/vda rw\n"
         "30 1 7:0 / /media/Stick rw shared:3 - ext4 /dev/loop0 rw\n",
         "100 0 254:0 / / rw - ext4 /dev/vda rw\n"
         "102 100 7:0 / /media/Stick rw shared:3 - ext4 /dev/loop0 rw\n",
         "",
         {"/media/Stick"}},
        {"a follower of a follower",
         ours,
         "101 100 0:30 / /media rw master:9 - tmpfs tmpfs rw\n"
         "102 101 7:0 / /media/Stick rw - ext4 /dev/loop0 rw\n",
         "201 200 0:30 / /media rw shared:9 master:2 - tmpfs tmpfs rw\n",
         {}},
        {"the same drive mounted elsewhere in a follower",
         ours,
         "101 100 0:30 / /media rw master:2 - tmpfs tmpfs rw\n"
         "102 101 7:0 / /media/Other rw master:3 - ext4 /dev/loop0 rw\n",
         "",
         {"/media/Other"}},
        {"a follower in a view with another root",
         ours,
         "100 0 254:0 /srv/jail / rw master:1 - ext4 /dev/vda rw\n"
         "102 100 7:0 / /media/Stick rw master:3 - ext4 /dev/loop0 rw\n",
         "",
         {"/media/Stick"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto table = MountTable::parse(c.ourTable);
        const auto view = MountTable::parse(c.view);
        DiskReach::PeerGroups groups;
        // The third table is what shows, in the follower-of-a-follower case, that group 9 is
        // itself a slave of group 2, so the unmount reaches it.
        groups.learn(table);
        groups.learn(view);
        groups.learn(MountTable::parse(c.learnedElsewhere));
        std::vector<std::string> staying;
        // unmountReach gives where this view's unmount travels, and staying keeps the view's drive
        // entries it does not take, such as /media/Other or the copy in a view rooted at
        // /srv/jail.
        for (const auto* entry :
             DiskReach::staying(view, isDrive, DiskReach::unmountReach(table, isDrive), groups))
            staying.push_back(entry->mountPoint);
        EXPECT_EQ(staying, c.staying);
    }
}

TEST(DiskReach, NamespacesKeptByFilesAndDescriptors) {
    // Only the nsfs entry whose root is mnt:[…] yields a namespace number; the net entry and the
    // tmpfs yield none.
    const auto table =
        MountTable::parse("40 22 0:4 mnt:[4026532311] /run/keep/mnt rw - nsfs nsfs rw\n"
                          "41 22 0:4 net:[4026532400] /run/keep/net rw - nsfs nsfs rw\n"
                          "42 22 0:30 / /run/keep rw - tmpfs tmpfs rw\n");
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(DiskReach::keptNamespace(table[0]), 4026532311u);
    EXPECT_EQ(DiskReach::keptNamespace(table[1]), std::nullopt);
    EXPECT_EQ(DiskReach::keptNamespace(table[2]), std::nullopt);
    EXPECT_EQ(DiskReach::namespaceOfLink("mnt:[4026531841]"), 4026531841u);
    // Only a complete mnt:[digits] link is accepted; another type, empty digits, a missing
    // bracket, a path or a socket give nullopt.
    for (const char* other : {"net:[4026531840]", "mnt:[]", "mnt:[12", "/media/x", "socket:[1]"})
        EXPECT_EQ(DiskReach::namespaceOfLink(other), std::nullopt) << other;
}

TEST(DiskReach, OverlayFoldersFromItsOptions) {
    struct Case {
        const char* what;
        std::string options;
        std::vector<std::string> folders;
    };
    // lowerdir separates layers with ':', and '::' begins data-only layers. lowerdir+= and
    // datadir+= add one layer each. \040 and \054 become a blank and a comma, and \134 keeps the
    // colon after it in the name. Folders come out in option order.
    const std::vector<Case> cases = {
        {"lower, upper and work",
         "rw,lowerdir=/media/S/l1:/srv/l2,upperdir=/media/S/u,workdir=/media/S/w,uuid=on",
         {"/media/S/l1", "/srv/l2", "/media/S/u", "/media/S/w"}},
        {"data-only layers and layers added one by one",
         "rw,lowerdir=/a::/media/S/data,lowerdir+=/b,datadir+=/c",
         {"/a", "/media/S/data", "/b", "/c"}},
        {"escapes: a blank, a comma and a colon in names",
         "rw,lowerdir=/media/S/my\\040dir:/x\\134:y,upperdir=/media/S/a\\054b,workdir=/w",
         {"/media/S/my dir", "/x:y", "/media/S/a,b", "/w"}},
        // Relative to the mounting program's folder at the time: no longer to be placed.
        {"relative folders", "rw,lowerdir=l,upperdir=u,workdir=w", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each option string sits on an overlay entry, so overlayFolders reads it as overlay
        // options.
        const auto table =
            MountTable::parse("50 22 0:60 / /srv/ov rw - overlay overlay " + c.options + "\n");
        ASSERT_EQ(table.size(), 1u);
        EXPECT_EQ(DiskReach::overlayFolders(table[0]), c.folders);
    }
    // The same option on an ext4 mount yields no folders: only overlay entries are read.
    const auto plain = MountTable::parse("51 22 7:0 / /media/S rw - ext4 /dev/loop0 "
                                         "rw,lowerdir=/media/S\n");
    EXPECT_TRUE(DiskReach::overlayFolders(plain.at(0)).empty());
}

TEST(DiskReach, SwapAreasMapsAndRingFiles) {
    // The header line is skipped. "partition" marks a device, \040 becomes a blank, and the
    // (deleted) suffix is dropped from the path.
    const auto swaps = DiskReach::swapAreas(
        "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
        "/dev/sdb2                               partition\t1048572\t\t0\t\t-2\n"
        "/media/S/my\\040swap\\040(deleted)        file\t\t8180\t\t0\t\t-3\n"
        "/swapfile                               file\t\t4092\t\t0\t\t-4\n");
    ASSERT_EQ(swaps.size(), 3u);
    EXPECT_EQ(swaps[0].path, "/dev/sdb2");
    EXPECT_TRUE(swaps[0].isDevice);
    EXPECT_EQ(swaps[0].sizeKiB, 1048572u);
    EXPECT_EQ(swaps[1].path, "/media/S/my swap");
    EXPECT_FALSE(swaps[1].isDevice);
    EXPECT_EQ(swaps[2].sizeKiB, 4092u);
    // A table with only its header gives no areas.
    EXPECT_TRUE(DiskReach::swapAreas("Filename\tType\tSize\tUsed\tPriority\n").empty());

    std::vector<std::tuple<std::string, dev_t, uint64_t, std::string>> mapped;
    // The two inode-0 lines, an anonymous mapping and [vdso], are not reported. The device field
    // is hex, so 103:0a is 259,10. Unlike swaps, (deleted) stays in the path.
    DiskReach::forEachMappedFile(
        "55d0-55d1 r--p 00000000 fe:00 1234 /usr/bin/cat\n"
        "7f00-7f01 rw-s 00000000 00:05 88 /tmp/x\n"
        "7f02-7f03 rw-p 00000000 00:00 0 \n"
        "7f04-7f05 r--p 00000000 103:0a 99 /media/S/lib (deleted)\n"
        "7ffd-7ffe r-xp 00000000 00:00 0                          [vdso]\n",
        [&](const DiskReach::MappedFile& file) {
            mapped.emplace_back(std::string(file.range), file.device, file.inode,
                                std::string(file.path));
            return true;
        });
    EXPECT_EQ(mapped, (std::vector<std::tuple<std::string, dev_t, uint64_t, std::string>>{
                          {"55d0-55d1", makedev(254, 0), 1234, "/usr/bin/cat"},
                          {"7f00-7f01", makedev(0, 5), 88, "/tmp/x"},
                          {"7f04-7f05", makedev(259, 10), 99, "/media/S/lib (deleted)"}}));

    // As the kernel writes the fdinfo of an io_uring descriptor.
    EXPECT_EQ(DiskReach::ringFiles("pos:\t0\nflags:\t02000002\nSqMask:\t0x3\nUserFiles:\t3\n"
                                   "    0: /media/S/a\\040b\n"
                                   "    2: /media/S/gone (deleted)\n"
                                   "UserBufs:\t0\nPollList:\n"),
              (std::vector<std::string>{"/media/S/a b", "/media/S/gone"}));
    // With UserFiles 0 and no indexed lines there are no files; above, the indexed lines gave
    // their paths with \040 decoded and (deleted) dropped.
    EXPECT_TRUE(DiskReach::ringFiles("pos:\t0\nUserFiles:\t0\nUserBufs:\t0\n").empty());
}

} // namespace
} // namespace quorvel
