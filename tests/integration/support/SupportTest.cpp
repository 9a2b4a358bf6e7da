#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace quorvel::test;

// The fixtures every other integration test stands on: a partitioned loop drive mounted under
// /media and a process holding a file there, both gone after the test.
TEST(Support, PartitionedDriveWithHolderIsCleanedUp) {
    QUORVEL_REQUIRE_ROOT();
    std::string device, image;
    std::vector<std::string> mounts;
    {
        std::string why;
        LoopDriveOptions o;
        o.labels = {"QT-SUP-A", "QT-SUP-B"};
        auto drive = LoopDrive::create(o, &why);
        ASSERT_TRUE(drive) << why;
        device = drive->device();
        image = drive->image();
        mounts = drive->mountPaths();
        ASSERT_EQ(mounts.size(), 2u);
        EXPECT_EQ(mounts[0], "/media/QT-SUP-A");
        EXPECT_TRUE(drive->isMounted(1));
        const auto file = drive->makeFile("dir/a.txt");
        auto holder = HeldProcess::holder({"--read", file, "--cwd", mounts[1]}, otherUid());
        ASSERT_TRUE(holder);
        EXPECT_TRUE(holder->alive());
    }
    for (const auto& m : mounts)
        EXPECT_FALSE(isMountPointNow(m));
    std::string out;
    run({"/usr/sbin/losetup", "-j", image}, &out);
    EXPECT_EQ(out, "");
}
