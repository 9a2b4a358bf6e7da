/*
 * Drives eject end to end, as root, against real loop drives: each test builds a drive with
 * makeDrive or LoopDrive::create, finds it as the drive list sees it with listed, and calls
 * Ejector().eject, whose second argument asks for a forced eject. The result is then checked
 * against what the kernel shows: mount points, whether the loop device is still attached,
 * partition nodes and file contents. Holders are HeldProcess children that keep a file, folder or
 * write open on the drive. Detachment is polled with waitFor rather than expected the moment eject
 * returns.
 */
#include "Core/BatchEject.h"
#include "Core/Ejector.h"
#include "Platform/LinuxDiskSession.h"
#include "tests/integration/eject/ListedDrive.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::HeldProcess;
using test::listed;
using test::LoopDrive;
using test::LoopDriveOptions;
using test::makeDrive;
using test::waitFor;

// True once no partition node other than the whole device still has an entry under
// /sys/class/block; the whole device is skipped in case partitionDevices lists it, and an empty
// list counts as none left.
bool noPartitionsLeft(const LoopDrive& loop) {
    for (const auto& part : loop.partitionDevices())
        if (part != loop.device() &&
            fs::exists("/sys/class/block/" + fs::path(part).filename().string()))
            return false;
    return true;
}

// The whole file as bytes; a file that cannot be opened reads as an empty string, which the status
// wait below relies on.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs once for a single-volume drive and once for a two-partition drive; the trace tags each
// failure with the first label.
TEST(EjectReal, FreeDriveIsUnmountedAndDetached) {
    QUORVEL_REQUIRE_ROOT();
    for (const auto& labels :
         std::vector<std::vector<std::string>>{{"QT-EJ-FREE"}, {"QT-EJ-PART1", "QT-EJ-PART2"}}) {
        SCOPED_TRACE(labels.front());
        auto loop = makeDrive(labels);
        ASSERT_TRUE(loop);
        loop->makeFile("data.bin", 64 * 1024);
        const auto drive = listed(*loop);
        ASSERT_TRUE(drive);
        // A listed drive is identified by its loop device's kernel name, with one volume per
        // label.
        EXPECT_EQ(drive->id, loop->kernelName());
        EXPECT_EQ(drive->volumes.size(), labels.size());

        const EjectResult result = Ejector().eject(*drive, false);
        EXPECT_EQ(result, EjectResult::ejected()) << result.description();

        // Unmounting is done by the time eject returns, so it is checked at once; detaching the
        // loop device and removing its partitions are polled.
        for (const auto& path : loop->mountPaths())
            EXPECT_FALSE(test::isMountPointNow(path)) << path;
        EXPECT_TRUE(waitFor(30, [&] { return !loop->isAttached(); }));
        EXPECT_TRUE(waitFor(30, [&] { return noPartitionsLeft(*loop); }));
    }
}

// A process reading a file on the drive makes the unforced eject busy, and everything is left as
// it was.
TEST(EjectReal, HeldDriveIsBusyAndLeftAsItWas) {
    QUORVEL_REQUIRE_ROOT();
    auto loop = makeDrive({"QT-EJ-HELD"});
    ASSERT_TRUE(loop);
    const std::string file = loop->makeFile("notes.txt", 8192);
    const std::string before = contents(file);
    auto holder = HeldProcess::holder({"--read", file});
    ASSERT_TRUE(holder);
    const auto drive = listed(*loop);
    ASSERT_TRUE(drive);

    const EjectResult result = Ejector().eject(*drive, false);

    EXPECT_TRUE(result.isBusy()) << result.description();
    EXPECT_TRUE(holder->alive());
    EXPECT_TRUE(loop->isMounted());
    EXPECT_TRUE(loop->isAttached());
    // The bytes read before the eject must match those after it, so the attempt changed nothing in
    // the file.
    EXPECT_EQ(contents(file), before);
}

// Something still writes: the file system cannot turn read-only, and the drive is not forced.
TEST(EjectReal, ForceIsRefusedWhileAProgramWrites) {
    QUORVEL_REQUIRE_ROOT();
    auto loop = makeDrive({"QT-EJ-FORCEW"});
    ASSERT_TRUE(loop);
    auto writer = HeldProcess::holder({"--write", loop->mountPaths().front() + "/log.txt"});
    ASSERT_TRUE(writer);
    const auto drive = listed(*loop);
    ASSERT_TRUE(drive);

    EXPECT_EQ(Ejector().eject(*drive, true), EjectResult::busy());

    EXPECT_TRUE(loop->isMounted());
    EXPECT_TRUE(loop->isAttached());
    EXPECT_TRUE(writer->alive()); // forcing never touches a holder
    // The size is taken after the refused force; growth within the wait shows the writer can still
    // write.
    const auto size = fs::file_size(loop->mountPaths().front() + "/log.txt");
    EXPECT_TRUE(waitFor(30, [&] {
        return fs::file_size(loop->mountPaths().front() + "/log.txt") > size;
    })) << "the writer can no longer write";
}

// A shell keeps its working folder on the drive: the forced detach leaves the file system alive
// for it, so the drive is not "safe", and nothing the shell writes after it reaches the image.
TEST(EjectReal, ForcedEjectOfADriveHeldByAShellIsNotSafe) {
    QUORVEL_REQUIRE_ROOT();
    auto loop = makeDrive({"QT-EJ-FORCESH"});
    ASSERT_TRUE(loop);
    test::TempDir dir;
    const std::string go = dir.path() + "/go", status = dir.path() + "/status";
    HeldProcess::Options o;
    o.program = "/bin/sh";
    // After "-c", "sh" becomes $0, so $1 is the drive's folder, $2 the go file and $3 the status
    // file; the shell works inside the drive, waits for go, tries to write late.txt and records
    // the exit status of that write.
    o.args = {"-c",
              "cd \"$1\" && echo ready && while [ ! -e \"$2\" ]; do sleep 0.05; done; "
              "echo late > late.txt; echo $? > \"$3\"; exec sleep 600",
              "sh",
              loop->mountPaths().front(),
              go,
              status};
    std::string why;
    auto shell = HeldProcess::spawn(o, &why);
    ASSERT_TRUE(shell) << why;
    const auto drive = listed(*loop);
    ASSERT_TRUE(drive);

    const EjectResult result = Ejector().eject(*drive, true);

    // The forced eject fails and names the shell by its command and pid.
    ASSERT_TRUE(result.asFailed()) << result.description();
    EXPECT_THAT(result.asFailed()->message,
                testing::HasSubstr("sh (pid " + std::to_string(shell->pid()) + ")"));
    EXPECT_THAT(result.asFailed()->message, testing::HasSubstr("isn't safe to unplug yet"));
    EXPECT_FALSE(loop->isMounted());
    // The folder is unmounted but the loop device stays attached while the shell's working folder
    // keeps the file system alive.
    EXPECT_TRUE(loop->isAttached()) << "the kernel keeps the disk for the shell";

    // Creating the go file releases the shell's late write; a status other than 0 shows it failed.
    std::ofstream(go) << "";
    ASSERT_TRUE(waitFor(30, [&] { return !contents(status).empty(); }));
    EXPECT_NE(contents(status), "0\n") << "the late write succeeded";

    // Ending the shell lets the loop device go; debugfs then lists the image's root folder
    // straight from the file to show late.txt never reached it.
    shell.reset();
    EXPECT_TRUE(waitFor(30, [&] { return !loop->isAttached(); }));
    std::string listing;
    ASSERT_EQ(test::run({"/usr/sbin/debugfs", "-R", "ls -p /", loop->image()}, &listing), 0);
    EXPECT_EQ(listing.find("late.txt"), std::string::npos) << listing;
}

// A drive as a user names it by a path: one volume at that path.
Drive namedBy(const std::string& path) {
    // The volume's name is the path's last component, so "/media/X" gives a volume named X at that
    // path; every other field is empty, zero or false.
    return Drive(path,
                 {Volume{fs::path(path).filename().string(), path, {}, {}, {}, 0, "", false}});
}

// The answer expected for any disk mounted outside the removable roots.
const EjectResult notExternal = EjectResult::failed("That isn't an external drive.");

// Whatever path the ejector is given, it never unmounts or detaches a disk that has a mount
// outside the removable roots.
TEST(EjectReal, DiskMountedOutsideTheRemovableRootsIsRefused) {
    QUORVEL_REQUIRE_ROOT();
    const std::string tag = std::to_string(::getpid());
    test::TempDir elsewhere;
    std::string why;
    // Mounted below a temporary folder instead of /media, so it is outside the removable roots.
    auto outside =
        LoopDrive::create({.labels = {"QTM-OUT" + tag}, .mountRoot = elsewhere.path()}, &why);
    ASSERT_TRUE(outside) << why;
    // Refused the same way whether or not the eject is forced.
    EXPECT_EQ(Ejector().eject(namedBy(outside->mountPaths().at(0)), false), notExternal);
    EXPECT_EQ(Ejector().eject(namedBy(outside->mountPaths().at(0)), true), notExternal);
    EXPECT_TRUE(outside->isMounted());
    EXPECT_TRUE(outside->isAttached());

    // One volume under /media, the other's file system also mounted elsewhere: still an external
    // drive, held by that mount, which is named; nothing of it is unmounted.
    auto mixed = makeDrive({"QTM-A" + tag, "QTM-B" + tag});
    ASSERT_TRUE(mixed);
    const auto drive = listed(*mixed);
    ASSERT_TRUE(drive);
    test::TempDir second;
    // The second partition is also mounted at a temporary folder; the guard below lazily unmounts
    // it when the test leaves, even after a failed assertion.
    ASSERT_EQ(test::run({"/usr/bin/mount", mixed->partitionDevices().at(1), second.path()}), 0);
    struct Unmount {
        std::string path;
        ~Unmount() { test::run({"/usr/bin/umount", "-l", path}); }
    } unmount{second.path()};
    const EjectResult result = Ejector().eject(*drive, false);
    ASSERT_TRUE(result.asFailed()) << result.description();
    // The message names the extra mount that holds the drive.
    EXPECT_THAT(result.asFailed()->message, testing::HasSubstr("also mounted at " + second.path()));
    EXPECT_TRUE(mixed->isMounted(0));
    EXPECT_TRUE(mixed->isMounted(1));
    EXPECT_TRUE(test::isMountPointNow(second.path()));
    EXPECT_TRUE(mixed->isAttached());
}

TEST(EjectReal, DriveUnmountedElsewhere) {
    QUORVEL_REQUIRE_ROOT();
    // Still attached: ejected by its id.
    auto attached = makeDrive({"QT-EJ-GONE1"});
    ASSERT_TRUE(attached);
    auto drive = listed(*attached);
    ASSERT_TRUE(drive);
    ASSERT_EQ(test::run({"/usr/bin/umount", attached->mountPaths().front()}), 0);
    EXPECT_EQ(Ejector().eject(*drive, false), EjectResult::ejected());
    EXPECT_TRUE(waitFor(30, [&] { return !attached->isAttached(); }));

    // Detached as well, like an unplugged stick: nothing left to eject.
    auto unplugged = makeDrive({"QT-EJ-GONE2"});
    ASSERT_TRUE(unplugged);
    drive = listed(*unplugged);
    ASSERT_TRUE(drive);
    ASSERT_EQ(test::run({"/usr/bin/umount", unplugged->mountPaths().front()}), 0);
    // Detaching the loop device as well leaves nothing to eject, which is answered as notMounted.
    ASSERT_EQ(test::run({"/usr/sbin/losetup", "-d", unplugged->device()}), 0);
    ASSERT_TRUE(waitFor(30, [&] { return !unplugged->isAttached(); }));
    EXPECT_EQ(Ejector().eject(*drive, false), EjectResult::notMounted());
}

TEST(EjectReal, TwoDrivesAtOnceThroughOneEjector) {
    QUORVEL_REQUIRE_ROOT();
    auto first = makeDrive({"QT-EJ-TWO1"});
    auto second = makeDrive({"QT-EJ-TWO2"});
    ASSERT_TRUE(first && second);
    const auto a = listed(*first), b = listed(*second);
    ASSERT_TRUE(a && b);

    // One Ejector serves both threads at once; each result starts as a failure, so a thread that
    // never assigns its result shows up as failed.
    Ejector ejector;
    EjectResult ra = EjectResult::failed("not run"), rb = ra;
    std::thread ta([&] { ra = ejector.eject(*a, false); });
    std::thread tb([&] { rb = ejector.eject(*b, false); });
    ta.join();
    tb.join();

    EXPECT_EQ(ra, EjectResult::ejected());
    EXPECT_EQ(rb, EjectResult::ejected());
    EXPECT_TRUE(waitFor(30, [&] { return !first->isAttached() && !second->isAttached(); }));
}

TEST(EjectReal, BatchLeavesTheBusyDriveAndEjectsTheOther) {
    QUORVEL_REQUIRE_ROOT();
    auto free = makeDrive({"QT-EJ-BATCH1"});
    auto held = makeDrive({"QT-EJ-BATCH2"});
    ASSERT_TRUE(free && held);
    auto holder = HeldProcess::holder({"--cwd", held->mountPaths().front()});
    ASSERT_TRUE(holder);
    const auto a = listed(*free), b = listed(*held);
    ASSERT_TRUE(a && b);

    Ejector ejector;
    // A working folder held on the second drive makes it busy, while the free first drive is
    // ejected in the same batch and nothing fails.
    const auto outcome = BatchEject::run({*a, *b}, ejector);

    EXPECT_EQ(outcome.ejected, std::vector<std::string>{a->id});
    EXPECT_EQ(outcome.busyIDs(), std::vector<std::string>{b->id});
    EXPECT_TRUE(outcome.failed.empty());
    EXPECT_TRUE(held->isMounted());
}

} // namespace
} // namespace quorvel
