#include "Shared/FileSystemFiles.h"

#include "Shared/LsofParser.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

// The helper sends records it found itself as lsof's text; the app must read back every name as
// it stands, also one with what lsof's escapes look like.
TEST(FileSystemFiles, LsofTextIsReadBackAsItStands) {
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
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 27); // no line feed of a name
}

TEST(FileSystemFiles, MergeAddsOnlyWhatIsNew) {
    std::vector<LsofProcess> records = {{7, "cat", 0, 1, {{"3", 'r', "REG", "/media/a"}}}};
    EXPECT_FALSE(
        FileSystemFiles::merge(records, {{7, "cat", 0, 1, {{"3", 'r', "REG", "/media/a"}}}}, 99));
    EXPECT_FALSE(
        FileSystemFiles::merge(records, {{99, "self", 0, 1, {{"3", 'r', "REG", "/x"}}}}, 99));
    EXPECT_TRUE(FileSystemFiles::merge(
        records,
        {{7, "cat", 0, 1, {{"mem", std::nullopt, "REG", "/media/b"}}}, {8, "dd", 0, 1, {}}}, 99));
    EXPECT_EQ(records, (std::vector<LsofProcess>{{7,
                                                  "cat",
                                                  0,
                                                  1,
                                                  {{"3", 'r', "REG", "/media/a"},
                                                   {"mem", std::nullopt, "REG", "/media/b"}}},
                                                 {8, "dd", 0, 1, {}}}));
}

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
    EXPECT_TRUE(FileSystemFiles::find({}, "/nonexistent").empty());
}

} // namespace
} // namespace quorvel
