/*
 * Tests the value logic of Volume and Drive and the filter that turns mount points into volumes.
 * Formatting helpers turn filesystem kinds and byte counts into text, and Drive groups volumes by
 * disk, names them and summarises them. Name ordering is case-insensitive, numeric and follows the
 * collation locale chosen from the environment. The VolumeFilter fixture fills a FakeDiskSession
 * with resource values and disk descriptions by hand and checks which mount paths Volume::make and
 * Volume::mounted accept and which fields they fill.
 */
#include "Core/Volume.h"

#include "Core/Drive.h"
#include "tests/support/FakeDiskSession.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Mount path is /media/<name>; an empty format, zero size and false image flag count as absent in
// summary().
Volume volume(std::string name, std::string format = "", int64_t size = 0, bool image = false) {
    Volume v;
    v.name = std::move(name);
    v.mountPath = "/media/" + v.name;
    v.format = std::move(format);
    v.sizeBytes = size;
    v.isDiskImage = image;
    return v;
}

TEST(VolumeFormat, FriendlyFormatTable) {
    struct Case {
        std::optional<std::string> kind, localized;
        std::string expected;
    };
    // The kind is matched without case (ApFs, MSDOS); for msdos the FAT width comes from the
    // description, with plain FAT or none giving FAT32; a missing kind falls back to the
    // description, and exfat ignores it.
    const Case cases[] = {
        {std::nullopt, std::nullopt, ""},     {std::nullopt, "MS-DOS (FAT)", "MS-DOS (FAT)"},
        {"exfat", "whatever", "ExFAT"},       {"APFS", std::nullopt, "APFS"},
        {"ApFs", std::nullopt, "APFS"},       {"hfs", std::nullopt, "HFS+"},
        {"msdos", "MS-DOS (FAT)", "FAT32"},   {"msdos", std::nullopt, "FAT32"},
        {"msdos", "MS-DOS (FAT12)", "FAT12"}, {"MSDOS", "MS-DOS (FAT16)", "FAT16"},
        {"msdos", "MS-DOS (FAT32)", "FAT32"}, {"exfat", "ExFAT", "ExFAT"},
        {"NTFS", std::nullopt, "NTFS"},       {"xfs", "XFS", "XFS"},
        {"Ext4", std::nullopt, "Ext4"}, // outside the table, no description: as given
    };
    for (const auto& c : cases)
        EXPECT_EQ(Volume::friendlyFormat(c.kind, c.localized), c.expected)
            << c.kind.value_or("(none)") << " / " << c.localized.value_or("(none)");
}

TEST(VolumeFormat, ByteCountInFileStyle) {
    // Decimal units, 1000 bytes to a KB, and "byte" for exactly one. 999,999 bytes is 999.999 KB,
    // which rounds to 1000 KB and so shows as 1 MB; whole values drop their decimals, as 2 MB and
    // 2 TB show.
    const std::pair<int64_t, std::string> cases[] = {
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {999'499, "999 KB"},
        {999'999, "1 MB"},
        {16'800'000, "16.8 MB"},
        {2'000'000, "2 MB"},
        {1'234'567'890, "1.23 GB"},
        {15'987'654'321, "15.99 GB"},
        {2'000'000'000'000, "2 TB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(formatByteCount(bytes), text) << bytes;
}

TEST(VolumeFormat, VolumeSummary) {
    // Size and format are joined by " · "; a zero size or empty format is left out.
    EXPECT_EQ(volume("A", "ExFAT", 16'800'000).summary(), "16.8 MB · ExFAT");
    EXPECT_EQ(volume("A", "", 16'800'000).summary(), "16.8 MB");
    EXPECT_EQ(volume("A", "APFS", 0).summary(), "APFS");
    EXPECT_EQ(volume("A", "", 0).summary(), "");
    EXPECT_EQ(volume("A", "", 0, true).summary(), "Disk image");
    EXPECT_EQ(volume("A", "", 2'000'000, true).summary(), "2 MB · Disk image");
    // With a format the image reads "APFS disk image"; without one "Disk image" stands alone.
    EXPECT_EQ(volume("A", "APFS", 0, true).summary(), "APFS disk image");
}

TEST(DriveText, NamesAndSummary) {
    EXPECT_EQ(Drive::listNames({}), "");
    EXPECT_EQ(Drive::listNames({"A"}), "A");
    EXPECT_EQ(Drive::listNames({"A", "B"}), "A and B");
    // English list with a serial comma.
    EXPECT_EQ(Drive::listNames({"A", "B", "C"}), "A, B, and C");

    Drive one("sdb", {volume("Stick", "FAT32", 8'000'000'000)});
    EXPECT_EQ(one.summary(), "8 GB · FAT32");
    Drive two("sdb", {volume("B", "APFS", 1), volume("A", "APFS", 1)});
    // Volumes are ordered by name, so B, A is named "A and B" and the mount path is A's.
    EXPECT_EQ(two.name(), "A and B");
    EXPECT_EQ(two.summary(), "2 volumes on one disk · APFS");
    EXPECT_EQ(two.mountPath(), "/media/A");
    EXPECT_EQ(two.mountPaths(), (std::vector<std::string>{"/media/A", "/media/B"}));
    Drive mixed("sdb", {volume("A", "APFS"), volume("B", ""), volume("C", "ExFAT", 5, true),
                        volume("D", "APFS")});
    // Formats are listed once each, empty ones skipped: APFS from A and D, ExFAT from C; one image
    // volume among four makes the drive an image.
    EXPECT_EQ(mixed.summary(), "4 volumes on one disk · APFS, ExFAT");
    EXPECT_TRUE(mixed.isDiskImage());
    EXPECT_EQ(Drive("x", {volume("A"), volume("B")}).summary(), "2 volumes on one disk");
}

TEST(NameOrder, CaseInsensitiveAndNumeric) {
    // Digit runs compare as numbers, so 9 comes before 10; a shorter prefix comes first.
    EXPECT_TRUE(localizedStandardLess("Disk 9", "Disk 10"));
    EXPECT_FALSE(localizedStandardLess("Disk 10", "Disk 9"));
    EXPECT_TRUE(localizedStandardLess("alpha", "Beta"));
    EXPECT_TRUE(localizedStandardLess("Alpha", "beta"));
    EXPECT_TRUE(localizedStandardLess("Disk", "Disk 2"));
    EXPECT_TRUE(localizedStandardLess("a2b", "a10"));
    EXPECT_EQ(localizedStandardCompare("USB", "usb"), 0);
    // Leading zeros do not count, and case does not either.
    EXPECT_EQ(localizedStandardCompare("Disk 007", "disk 7"), 0);
    // Numbers of 23 digits still compare, beyond any 64-bit integer.
    EXPECT_TRUE(localizedStandardLess("x99999999999999999999998", "x99999999999999999999999"));

    // Equal names keep their order (stable sort).
    Volume first = volume("usb"), second = volume("USB");
    first.mountPath = "/media/1";
    second.mountPath = "/media/2";
    // usb and USB compare equal, so the stable order keeps /media/1 ahead of /media/2.
    Drive drive("d", {volume("Disk 10"), first, volume("Disk 9"), second});
    std::vector<std::string> paths = drive.mountPaths();
    EXPECT_EQ(paths, (std::vector<std::string>{"/media/Disk 9", "/media/Disk 10", "/media/1",
                                               "/media/2"}));
}

// The user's language decides: Swedish sorts Ä after Z, most others with A.
TEST(NameOrder, CollatesInTheUsersLocale) {
    struct Case {
        const char* locale;
        std::vector<std::string> sorted;
    } const cases[] = {
        {"en_US.UTF-8", {"apple", "Ärger", "Disk 9", "Disk 10", "Zebra"}},
        {"de_DE.UTF-8@euro", {"apple", "Ärger", "Disk 9", "Disk 10", "Zebra"}},
        {"sv_SE.UTF-8", {"apple", "Disk 9", "Disk 10", "Zebra", "Ärger"}},
        {"C", {"apple", "Ärger", "Disk 9", "Disk 10", "Zebra"}},
        {"", {"apple", "Ärger", "Disk 9", "Disk 10", "Zebra"}},
        {"xx_YY.UTF-8", {"apple", "Ärger", "Disk 9", "Disk 10", "Zebra"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        std::vector<std::string> names = {"Zebra", "Disk 10", "Ärger", "apple", "Disk 9"};
        std::stable_sort(names.begin(), names.end(), [&](const auto& a, const auto& b) {
            return localizedStandardCompare(a, b, c.locale) < 0;
        });
        EXPECT_EQ(names, c.sorted);
        EXPECT_EQ(localizedStandardCompare("USB", "usb", c.locale), 0);
        EXPECT_LT(localizedStandardCompare("alpha", "Beta", c.locale), 0);
        EXPECT_LT(localizedStandardCompare("a2b", "a10", c.locale), 0);
    }
    // Bytes that are no UTF-8 still order, and the same way every time.
    const std::string broken = "Disk \xff";
    // Invalid UTF-8 still gives an ordering that is the same in either direction.
    EXPECT_EQ(localizedStandardCompare(broken, "Disk", "en_US") > 0,
              localizedStandardCompare("Disk", broken, "en_US") < 0);
}

// The cases show the precedence LC_ALL, then LC_COLLATE, then LANG, with empty values skipped and
// an empty result when none is set.
TEST(NameOrder, LocaleAsTheCLibraryChoosesItForCollation) {
    struct Case {
        std::optional<std::string> all, collate, lang;
        std::string expected;
    } const cases[] = {
        {"sv_SE.UTF-8", "de_DE.UTF-8", "en_US.UTF-8", "sv_SE.UTF-8"},
        {std::nullopt, "de_DE.UTF-8", "en_US.UTF-8", "de_DE.UTF-8"},
        {"", "", "en_US.UTF-8", "en_US.UTF-8"},
        {std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        test::ScopedEnv all("LC_ALL", c.all), collate("LC_COLLATE", c.collate),
            lang("LANG", c.lang);
        EXPECT_EQ(collationLocale(), c.expected);
    }
}

TEST(DriveGroup, ByPhysicalDiskThenWholeDiskThenPath) {
    auto v = [](std::string name, std::optional<std::string> physical,
                std::optional<std::string> whole) {
        Volume x = volume(std::move(name));
        x.physicalDiskBSDName = std::move(physical);
        x.wholeDiskBSDName = std::move(whole);
        return x;
    };
    // A and D share physical disk sdc although A's whole disk is dm-0; B has only a whole disk,
    // and C, with neither, is keyed by its mount path.
    const auto drives = Drive::group({v("A", "sdc", "dm-0"), v("B", std::nullopt, "sdd"),
                                      v("C", std::nullopt, std::nullopt), v("D", "sdc", "sdc")});
    ASSERT_EQ(drives.size(), 3u);
    EXPECT_EQ(drives[0].id, "sdc");
    EXPECT_EQ(drives[0].name(), "A and D");
    EXPECT_EQ(drives[1].id, "sdd");
    EXPECT_EQ(drives[2].id, "/media/C");
    // An empty list gives no drives.
    EXPECT_TRUE(Drive::group({}).empty());
}

// The filter of Volume::make, over resource values and descriptions given by hand.
class VolumeFilter : public ::testing::Test {
protected:
    // Local, not the root filesystem and not internal: resources that pass on their own, as
    // /media/me/STICK shows.
    VolumeResources external() {
        VolumeResources r;
        r.isLocal = true;
        r.isRootFileSystem = false;
        r.isInternal = false;
        return r;
    }
    // The partition is sdb1 with whole and physical disk sdb; model, internal flag and kind are
    // set per case.
    FakeDiskSession::Disk disk(std::optional<std::string> model, std::optional<bool> internal,
                               std::optional<std::string> kind = std::nullopt) {
        FakeDiskSession::Disk d;
        d.description.mediaBSDName = "sdb1";
        d.description.deviceModel = std::move(model);
        d.description.deviceInternal = internal;
        d.description.volumeKind = std::move(kind);
        d.whole = "sdb";
        d.physical = "sdb";
        return d;
    }
    // The fake serves both as the volume source and as the session.
    bool accepted(const std::string& path) { return Volume::make(path, fake, &fake).has_value(); }

    FakeDiskSession fake;
};

TEST_F(VolumeFilter, RootsLocalityAndRootFileSystem) {
    fake.addVolume("/mnt/usb", external());
    fake.addVolume("/media", external());
    fake.addVolume("/media/", external());
    fake.addVolume("/mediafiles/x", external());
    fake.addVolume("/media/me/STICK", external());
    fake.addVolume("/run/media/me/STICK", external());
    auto notLocal = external();
    notLocal.isLocal = std::nullopt;
    fake.addVolume("/media/share", notLocal);
    auto root = external();
    root.isRootFileSystem = true;
    fake.addVolume("/media/root", root);

    EXPECT_FALSE(accepted("/mnt/usb"));
    // Only the prefix's children count: /media itself is refused, and /mediafiles does not match
    // /media.
    EXPECT_FALSE(accepted("/media"));
    EXPECT_FALSE(accepted("/media/"));
    EXPECT_FALSE(accepted("/mediafiles/x"));
    EXPECT_TRUE(accepted("/media/me/STICK"));
    EXPECT_TRUE(accepted("/run/media/me/STICK"));
    // An unknown locality counts as not local.
    EXPECT_FALSE(accepted("/media/share"));
    EXPECT_FALSE(accepted("/media/root"));
    EXPECT_FALSE(accepted("/media/not-mounted")); // resource values cannot be read
}

// Only what the helper and the ejector take is listed.
TEST_F(VolumeFilter, ShapeOfThePathAndABlockDeviceBehindIt) {
    // Too deep, too shallow under /run/media, a dot component or a trailing slash each make the
    // path refused.
    for (const char* path : {"/media/x/deep/er", "/run/media/STICK", "/media/./STICK",
                             "/media/STICK/", "/run/media/me/a/b"})
        fake.addVolume(path, external());
    fake.addVolume("/media/RAM", external());
    // A mount with no block device behind it is refused though its path is fine.
    fake.setWithoutBlockDevice("/media/RAM"); // a tmpfs
    fake.addVolume("/media/STICK", external());

    for (const char* path : {"/media/x/deep/er", "/run/media/STICK", "/media/./STICK",
                             "/media/STICK/", "/run/media/me/a/b", "/media/RAM"})
        EXPECT_FALSE(accepted(path)) << path;
    EXPECT_TRUE(accepted("/media/STICK"));
}

// A normal user's list holds their own drives and the machine-wide ones, never another
// user's; root's holds all.
TEST_F(VolumeFilter, OnlyTheUsersOwnAndMachineWideDrives) {
    const std::vector<std::string> paths = {"/media/alice/A", "/media/bob/B", "/media/C",
                                            "/run/media/alice/D", "/run/media/bob/E"};
    for (const auto& path : paths)
        fake.addVolume(path, external());
    const auto listed = [&] {
        std::vector<std::string> out;
        for (const auto& v : Volume::mounted(fake, &fake))
            out.push_back(v.mountPath);
        std::sort(out.begin(), out.end());
        return out;
    };
    // /media/<user>/X and /run/media/<user>/X are listed only for that user; /media/X is
    // machine-wide.
    fake.setUser({1000, "alice"});
    EXPECT_EQ(listed(),
              (std::vector<std::string>{"/media/C", "/media/alice/A", "/run/media/alice/D"}));
    EXPECT_FALSE(accepted("/media/bob/B"));
    // Without a session the path rule still holds.
    EXPECT_FALSE(Volume::make("/run/media/bob/E", fake, nullptr));
    fake.setUser({0, "root"});
    // Root sees all five.
    EXPECT_EQ(listed().size(), paths.size());
}

// A disk that carries a drive mounted for another user is none of this user's: not listed, not
// grouped, whichever of its volumes is asked for; a bind of another user's drive shares its disk.
TEST_F(VolumeFilter, NoVolumeOfADiskThatCarriesAnotherUsersDrive) {
    const auto disk = [&](const std::string& device, const std::string& whole) {
        FakeDiskSession::Disk d;
        d.description.mediaBSDName = device;
        d.whole = whole;
        d.physical = whole;
        fake.addDisk(device, d);
    };
    // sdb carries Alice's A and Bob's B on two partitions; sdd carries Bob's Own and Alice's BIND.
    disk("sdb1", "sdb");
    disk("sdb2", "sdb");
    disk("sdc1", "sdc");
    disk("sdd1", "sdd");
    fake.addVolume("/media/alice/A", external(), "sdb1");
    fake.addVolume("/media/bob/B", external(), "sdb2");
    fake.addVolume("/media/alice/C", external(), "sdc1");
    fake.addVolume("/media/bob/Own", external(), "sdd1");
    fake.addVolume("/media/alice/BIND", external(), "sdd1"); // root bound Bob's stick for Alice
    const auto paths = [](const std::vector<Volume>& volumes) {
        std::vector<std::string> out;
        for (const auto& v : volumes)
            out.push_back(v.mountPath);
        std::sort(out.begin(), out.end());
        return out;
    };
    fake.setUser({1000, "alice"});
    // Alice loses A through B on sdb and BIND through Own on sdd; only C on sdc is left.
    EXPECT_EQ(paths(Volume::mounted(fake)), std::vector<std::string>{"/media/alice/C"});
    EXPECT_TRUE(Volume::onDiskOf("/media/alice/A", fake).empty());
    EXPECT_TRUE(Volume::onDiskOf("/media/alice/BIND", fake).empty());
    EXPECT_TRUE(Volume::onDisk("sdb", fake).empty());
    EXPECT_EQ(paths(Volume::onDiskOf("/media/alice/C", fake)),
              std::vector<std::string>{"/media/alice/C"});
    fake.setUser({1001, "bob"});
    // Bob loses B through A, Own through BIND, and C is Alice's.
    EXPECT_TRUE(Volume::mounted(fake).empty());
    fake.setUser({0, "root"});
    EXPECT_EQ(Volume::mounted(fake).size(), 5u);
}

TEST_F(VolumeFilter, InternalOnlyWhenFixedAndNotAnImage) {
    struct Case {
        const char* name;
        std::optional<bool> internal, ejectable, removable;
        std::optional<std::string> model;
        std::optional<bool> deviceInternal;
        bool accepted;
    };
    // Internal is refused only when it is also not ejectable, not removable and not a disk image;
    // when the resource value is unknown the description decides, and when everything is unknown
    // the volume is accepted. The resource value wins: "fixed" is refused although the description
    // says external.
    const Case cases[] = {
        {"external", false, false, false, "Cruzer", true, true},
        {"fixed", true, false, false, "SSD", false, false},
        {"ejectable", true, true, std::nullopt, "SSD", true, true},
        {"removable", true, std::nullopt, true, "Card", true, true},
        {"image", true, false, false, "Disk Image", true, true},
        {"undetermined", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         true},
        {"fromdescription", std::nullopt, false, false, "SSD", true, false},
        {"descriptionsaysno", std::nullopt, false, false, "SSD", false, true},
    };
    for (const auto& c : cases) {
        auto r = external();
        r.isInternal = c.internal;
        r.isEjectable = c.ejectable;
        r.isRemovable = c.removable;
        const std::string path = std::string("/media/") + c.name;
        fake.addVolume(path, r, "sdb1");
        fake.addDisk("sdb1", disk(c.model, c.deviceInternal));
        EXPECT_EQ(accepted(path), c.accepted) << c.name;
    }
}

TEST_F(VolumeFilter, FieldsFromResourcesAndDescription) {
    auto r = external();
    r.name = "My Stick";
    r.totalCapacity = 16'800'000;
    r.formatDescription = "MS-DOS (FAT)";
    fake.addVolume("/media/me/MYSTICK", r, "sdb1");
    fake.addDisk("sdb1", disk("Cruzer", false, "msdos"));

    auto v = Volume::make("/media/me/MYSTICK", fake, &fake);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->name, "My Stick");
    EXPECT_EQ(v->bsdName, "sdb1");
    EXPECT_EQ(v->wholeDiskBSDName, "sdb");
    EXPECT_EQ(v->physicalDiskBSDName, "sdb");
    EXPECT_EQ(v->sizeBytes, 16'800'000);
    // Kind msdos with the description MS-DOS (FAT) gives FAT32 through friendlyFormat.
    EXPECT_EQ(v->format, "FAT32");
    EXPECT_FALSE(v->isDiskImage);
    EXPECT_EQ(v->summary(), "16.8 MB · FAT32");

    // Without a session: resource values only, keyed by the mount path.
    auto bare = Volume::make("/media/me/MYSTICK", fake, nullptr);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->bsdName || bare->wholeDiskBSDName || bare->physicalDiskBSDName);
    // Without a session there is no kind, so the raw description stays, and the drive key falls
    // back to the mount path.
    EXPECT_EQ(bare->format, "MS-DOS (FAT)");
    EXPECT_EQ(Drive::key(*bare), "/media/me/MYSTICK");
}

TEST_F(VolumeFilter, NameFallsBackToLastComponentAndWalkToWholeDisk) {
    fake.addVolume("/media/me/NO NAME", external(), "sdb1");
    auto d = disk("Cruzer", false);
    d.physical.reset(); // the walk finds nothing
    fake.addDisk("sdb1", d);
    auto v = Volume::make("/media/me/NO NAME", fake, &fake);
    ASSERT_TRUE(v);
    // With no name in the resources, the last path component is used.
    EXPECT_EQ(v->name, "NO NAME");
    // The physical disk falls back to the whole disk sdb when the walk finds none.
    EXPECT_EQ(v->physicalDiskBSDName, "sdb");

    // A disk that cannot be described still has a whole disk.
    fake.addVolume("/media/gone", external(), "sdz1");
    auto gone = Volume::make("/media/gone", fake, &fake);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->bsdName);
    EXPECT_FALSE(gone->wholeDiskBSDName);
    EXPECT_EQ(Drive::key(*gone), "/media/gone");
}

TEST_F(VolumeFilter, MountedSortsByNameStably) {
    auto named = [&](std::string name) {
        auto r = external();
        r.name = std::move(name);
        return r;
    };
    fake.addVolume("/media/a", named("Disk 10"));
    fake.addVolume("/media/b", named("disk 9"));
    fake.addVolume("/mnt/c", named("Aaa"));
    fake.addVolume("/media/d", named("Disk 9"));
    std::vector<std::string> paths;
    for (const auto& v : Volume::mounted(fake, &fake))
        paths.push_back(v.mountPath);
    // /mnt/c is filtered out; "disk 9" and "Disk 9" compare equal and keep b before d, both ahead
    // of Disk 10.
    EXPECT_EQ(paths, (std::vector<std::string>{"/media/b", "/media/d", "/media/a"}));
}

} // namespace
} // namespace quorvel
