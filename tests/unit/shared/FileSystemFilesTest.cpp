/*
 * Checks FileSystemFiles in four parts: writing LsofProcess records as lsof field text that
 * LsofParser reads back unchanged, merging newly found records into a list, choosing the btrfs
 * places of asked paths from a mount table, and finding what processes hold on those places by
 * walking a fake /proc. find gives records of the same shape that the parser yields, so the tests
 * compare whole record lists.
 */
#include "Shared/FileSystemFiles.h"

#include "Shared/LsofParser.h"
#include "tests/support/ProcFixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

// The helper sends records it found itself as lsof's text; the app must read back every name as
// it stands, also one with what lsof's escapes look like.
TEST(FileSystemFiles, LsofTextIsReadBackAsItStands) {
    // Names hold line feeds, tabs, backslashes, carets, a DEL byte and text that looks like lsof
    // escapes; the second process has no uid or parent.
    const std::vector<LsofProcess> records = {
        {7,
         "café \\x41 ^A",
         1000,
         1,
         {{"cwd", std::nullopt, "DIR", "/media/u/Pool/@sub"},
          {"3", 'r', "REG", "/media/u/Pool/line\nfeed\ttab\\back"},
          {"4", 'w', "REG", "/media/u/Pool/^G caret \\x41 \x7f"},
          {"5", 'u', "FIFO", "/media/u/Pool/fifo"},
          {"mem", std::nullopt, "REG", "/media/u/Pool/lib.so"}}},
        {8, "sleep", std::nullopt, std::nullopt, {{"txt", std::nullopt, "REG", "/media/u/x"}}},
    };
    const auto text = FileSystemFiles::lsofText(records);
    EXPECT_EQ(LsofParser::parse(text), records) << text;
    // 27 is one line per field present: pid 7 has 4 process lines and 18 file lines (no access
    // line where access is absent), pid 8 has 2 and 3, so the line feed inside a name must not end
    // a line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 27); // no line feed of a name
}

// merge returns true only when it added something: a record already held adds nothing, and records
// of the pid given as third argument are ignored.
TEST(FileSystemFiles, MergeAddsOnlyWhatIsNew) {
    std::vector<LsofProcess> records = {{7, "cat", 0, 1, {{"3", 'r', "REG", "/media/a"}}}};
    EXPECT_FALSE(
        FileSystemFiles::merge(records, {{7, "cat", 0, 1, {{"3", 'r', "REG", "/media/a"}}}}, 99));
    EXPECT_FALSE(
        FileSystemFiles::merge(records, {{99, "self", 0, 1, {{"3", 'r', "REG", "/x"}}}}, 99));
    EXPECT_TRUE(FileSystemFiles::merge(
        records,
        {{7, "cat", 0, 1, {{"mem", std::nullopt, "REG", "/media/b"}}}, {8, "dd", 0, 1, {}}}, 99));
    // A new file of a known pid joins that pid's record; a new pid becomes a record of its own at
    // the end.
    EXPECT_EQ(records, (std::vector<LsofProcess>{{7,
                                                  "cat",
                                                  0,
                                                  1,
                                                  {{"3", 'r', "REG", "/media/a"},
                                                   {"mem", std::nullopt, "REG", "/media/b"}}},
                                                 {8, "dd", 0, 1, {}}}));
}

// Pool and Pool2 share device 0:45, so they form one place with the tmpfs mounted below Pool as a
// mount to exclude; Plain is ext4 and Other was not asked for.
TEST(FileSystemFiles, BtrfsPlacesAreTheAskedPathsFileSystems) {
    const auto table = MountTable::parse("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                         "30 22 0:45 / /media/u/Pool rw - btrfs /dev/loop3 rw\n"
                                         "31 22 0:45 / /media/u/Pool2 rw - btrfs /dev/loop3 rw\n"
                                         "32 30 0:46 / /media/u/Pool/inner rw - tmpfs none rw\n"
                                         "33 22 0:47 / /media/u/Other rw - btrfs /dev/loop4 rw\n"
                                         "34 22 7:5 / /media/u/Plain rw - ext4 /dev/loop5 rw\n");
    EXPECT_EQ(
        FileSystemFiles::btrfsPlaces({"/media/u/Pool", "/media/u/Pool2", "/media/u/Plain"}, table),
        (std::vector<FileSystemPlaces>{
            {0, 45, {"/media/u/Pool", "/media/u/Pool2"}, {"/media/u/Pool/inner"}}}));
    EXPECT_TRUE(FileSystemFiles::btrfsPlaces({"/media/u/Plain"}, table).empty());
    // No places means an empty result even for a /proc root that does not exist.
    EXPECT_TRUE(FileSystemFiles::find({}, "/nonexistent").empty());
}

// One walk of /proc finds what a process holds on the places: its working folder, mapped files
// by the file system's device number (a deleted one as lsof names it), and descriptors with their
// access, but nothing on a file system mounted below a place, and nothing elsewhere.
TEST(FileSystemFiles, FindsWhatProcessesHoldOnThePlaces) {
    test::ProcFixture proc;
    test::TempDir dir;
    const std::string pool = dir.path() + "/Pool";
    std::filesystem::create_directories(pool + "/inner");
    std::ofstream(pool + "/notes.txt") << "x";
    // Descriptors 0 to 2 are closed; 3 is on the place, 4 on the tmpfs below it, 5 elsewhere, so
    // only 3 is listed.
    proc.add({.pid = 42,
              .comm = "-cat",
              .ppid = 7,
              .uid = 1001,
              .exe = "/usr/bin/cat",
              .fds = {"", "", "", pool + "/notes.txt", pool + "/inner/x", "/etc/hostname"}});
    std::filesystem::create_directory_symlink(pool, proc.root() + "/42/cwd");
    std::filesystem::create_directory_symlink("/", proc.root() + "/42/root");
    // The low bits of flags 0100002 are O_RDWR, which gives access 'u'.
    proc.write("42/fdinfo/3", "pos:\t0\nflags:\t0100002\nmnt_id:\t30\n");
    // Device fe:03 is major 254, minor 3 in hex, matching the place; the two lib.so mappings share
    // inode 12 and give one mem entry; "(deleted)" is dropped and listed as DEL; cat's mapping and
    // the anonymous one are on other devices.
    proc.write("42/maps", "5600-5601 r-xp 00000000 08:01 77 /usr/bin/cat\n"
                          "7f00-7f01 r--p 00000000 fe:03 12 " +
                              pool +
                              "/lib.so\n"
                              "7f01-7f02 r--p 00001000 fe:03 12 " +
                              pool +
                              "/lib.so\n"
                              "7f02-7f03 rw-s 00000000 fe:03 13 " +
                              pool +
                              "/gone (deleted)\n"
                              "7f03-7f04 rw-p 00000000 00:00 0 \n");
    // Process 43 holds nothing on the place, so it gives no record.
    proc.add({.pid = 43, .comm = "sleep", .exe = "/usr/bin/sleep", .fds = {"/dev/null"}});

    const std::vector<FileSystemPlaces> places = {{254, 3, {pool}, {pool + "/inner"}}};
    EXPECT_EQ(FileSystemFiles::find(places, proc.root()),
              (std::vector<LsofProcess>{{42,
                                         "cat",
                                         1001,
                                         7,
                                         {{"cwd", std::nullopt, "DIR", pool},
                                          {"mem", std::nullopt, "REG", pool + "/lib.so"},
                                          {"DEL", std::nullopt, "REG", pool + "/gone"},
                                          {"3", 'u', "REG", pool + "/notes.txt"}}}}));
    // linkTarget reads the process's own fd and cwd links; mem has no link, and pid 44 has no
    // folder.
    EXPECT_EQ(FileSystemFiles::linkTarget(proc.root(), 42, "3"), pool + "/notes.txt");
    EXPECT_EQ(FileSystemFiles::linkTarget(proc.root(), 42, "cwd"), pool);
    EXPECT_EQ(FileSystemFiles::linkTarget(proc.root(), 42, "mem"), std::nullopt);
    EXPECT_EQ(FileSystemFiles::linkTarget(proc.root(), 44, "cwd"), std::nullopt);
}

} // namespace
} // namespace quorvel
