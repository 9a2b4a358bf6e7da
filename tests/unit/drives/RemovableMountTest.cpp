/*
 * Checks two RemovableMount functions against tables: normalized, which turns a path typed by the
 * user into a clean absolute path, resolving a relative one against a base folder, and accepts,
 * which decides which mount entries count as removable drive mounts.
 */
#include "Shared/RemovableMount.h"

#include <gtest/gtest.h>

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
    // Relative input resolves against /media, so ../media/Stick climbs to / and back down, and .
    // is /media itself; an empty input stays empty rather than becoming the base.
    for (const auto& c : cases)
        EXPECT_EQ(RemovableMount::normalized(c.given, "/media"), c.expected) << c.given;
}

TEST(RemovableMount, OnlyRemovableShapesBackedByABlockDevice) {
    // Minor is fixed at 5, so only the major number, mount point and source differ from case to
    // case.
    const auto entry = [](unsigned major, std::string point, std::string source) {
        MountEntry e;
        e.major = major;
        e.minor = 5;
        e.mountPoint = std::move(point);
        e.source = std::move(source);
        return e;
    };
    struct Case {
        MountEntry entry;
        bool accepted;
    } const cases[] = {
        {entry(8, "/media/Stick", "/dev/sdb1"), true},
        {entry(8, "/media/me/Stick", "/dev/sdb1"), true},
        {entry(8, "/run/media/me/Stick", "/dev/sdb1"), true},
        {entry(0, "/media/Pool", "/dev/loop4"), true}, // btrfs: anonymous number
        {entry(8, "/media/x/deep/er", "/dev/sdb1"), false},
        {entry(8, "/run/media/Stick", "/dev/sdb1"), false},
        {entry(8, "/mnt/Stick", "/dev/sdb1"), false},
        {entry(254, "/", "/dev/vda"), false},
        {entry(0, "/media/RAM", "tmpfs"), false},
        {entry(0, "/media/share", "server:/export"), false},
    };
    // A folder directly under /media, or one level below a user folder in /media or /run/media, is
    // accepted; a major of 0 passes with the /dev/loop4 source but not with tmpfs or a server
    // path.
    for (const auto& c : cases)
        EXPECT_EQ(RemovableMount::accepts(c.entry), c.accepted) << c.entry.mountPoint;
}

} // namespace
} // namespace quorvel
