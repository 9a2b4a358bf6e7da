#include "Core/Ejector.h"
#include "Platform/LinuxDiskSession.h"
#include "tests/integration/eject/ListedDrive.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

// What reaches a real drive past this process's own mounts: other mount namespaces, readers of
// the device node, and what the kernel itself holds it with. None of it may end in "ejected".
namespace quorvel {

void PrintTo(const EjectResult& result, std::ostream* out) {
    *out << result.description();
    for (const auto& note : result.notes())
        *out << " # " << note;
}

namespace {

namespace fs = std::filesystem;
using test::HeldProcess;
using test::listed;
using test::LoopDrive;
using test::waitFor;
using testing::HasSubstr;

std::unique_ptr<LoopDrive> makeDrive(const std::string& label, const std::string& fsType) {
    std::string why;
    auto drive = LoopDrive::create(
        {.labels = {label}, .sizeMiB = fsType == "btrfs" ? 128 : 16, .fsType = fsType}, &why);
    EXPECT_TRUE(drive) << why;
    return drive;
}

std::string joinedNotes(const EjectResult& result) {
    std::string out;
    for (const auto& note : result.notes())
        out += note + "\n";
    return out;
}

// A shell in a mount namespace of its own (unshare -m with this propagation) that keeps a file on
// the drive open and appends to it until it is killed.
std::unique_ptr<HeldProcess> writerInView(const std::string& propagation, const std::string& file) {
    HeldProcess::Options o;
    o.program = "/usr/bin/unshare";
    o.args = {
        "-m",        "--propagation",
        propagation, "/bin/sh",
        "-c",        "exec 3>>\"$1\" && echo ready && while :; do echo data >&3; sleep 0.02; done",
        "sh",        file};
    std::string why;
    auto writer = HeldProcess::spawn(o, &why);
    EXPECT_TRUE(writer) << why;
    return writer;
}

// The checker of the file system on an image: clean or not.
bool cleanImage(const std::string& image, const std::string& fsType) {
    std::string out;
    const int status = fsType == "btrfs"
                           ? test::run({"/usr/bin/btrfs", "check", "--readonly", image}, &out)
                           : test::run({"/usr/sbin/e2fsck", "-f", "-n", image}, &out);
    EXPECT_EQ(status, 0) << out;
    return status == 0;
}

// A writer in a private view keeps the drive: busy, named, nothing unmounted; once it is gone the
// eject goes through and the file system is clean.
TEST(EjectReach, WriterInAPrivateMountNamespaceKeepsTheDrive) {
    QUORVEL_REQUIRE_ROOT();
    for (const std::string fsType : {"ext4", "btrfs"}) {
        SCOPED_TRACE(fsType);
        auto loop = makeDrive("QT-NS-PRIV", fsType);
        ASSERT_TRUE(loop);
        const std::string file = loop->mountPaths().front() + "/log.txt";
        auto writer = writerInView("private", file);
        ASSERT_TRUE(writer);
        const auto drive = listed(*loop);
        ASSERT_TRUE(drive);

        const EjectResult result = Ejector().eject(*drive, false);

        ASSERT_TRUE(result.isBusy()) << result.description();
        EXPECT_EQ(result.asBusy()->dissenter, writer->pid());
        EXPECT_THAT(joinedNotes(result),
                    HasSubstr("private view of sh (pid " + std::to_string(writer->pid()) + ")"));
        EXPECT_TRUE(loop->isMounted());
        EXPECT_TRUE(loop->isAttached());
        const auto size = fs::file_size(file);
        EXPECT_TRUE(waitFor(30, [&] { return fs::file_size(file) > size; }));

        writer->kill();
        // Its last short sleep keeps the view a moment longer.
        EXPECT_TRUE(waitFor(10, [&] { return Ejector().eject(*drive, false).isSuccess(); }));
        EXPECT_TRUE(waitFor(30, [&] { return !loop->isAttached(); }));
        cleanImage(loop->image(), fsType);
    }
}

// A view that follows this one's mounts (a slave of its peer group) loses the drive with the
// unmount here: ejected.
TEST(EjectReach, FollowerMountNamespaceLeavesWithTheUnmount) {
    QUORVEL_REQUIRE_ROOT();
    // Mounts propagate through their parent's peer group: the drive is mounted under a shared
    // folder, as a systemd desktop's shared root has it, without touching this machine's root.
    struct SharedRoot {
        std::string path = "/media/QT-SHARED" + std::to_string(::getpid());
        SharedRoot() {
            fs::create_directories(path);
            test::run({"/usr/bin/mount", "--bind", path, path});
            test::run({"/usr/bin/mount", "--make-shared", path});
        }
        ~SharedRoot() {
            test::run({"/usr/bin/umount", "-l", path});
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } root;
    std::string why;
    auto loop = LoopDrive::create({.labels = {"QT-NS-SLAVE"}, .mountRoot = root.path}, &why);
    ASSERT_TRUE(loop) << why;
    HeldProcess::Options o;
    o.program = "/usr/bin/unshare";
    o.args = {"-m", "--propagation", "slave", "/bin/sh", "-c", "echo ready; exec sleep 600"};
    auto follower = HeldProcess::spawn(o, &why);
    ASSERT_TRUE(follower) << why;
    const auto drive = listed(*loop);
    ASSERT_TRUE(drive);

    const EjectResult result = Ejector().eject(*drive, false);
    EXPECT_EQ(result, EjectResult::ejected()) << result.description() << joinedNotes(result);
    EXPECT_TRUE(waitFor(30, [&] { return !loop->isAttached(); }));
    EXPECT_TRUE(follower->alive());
}

// A program reading the device node itself (a backup in progress): busy, named, left as it was.
TEST(EjectReach, ReaderOfTheDeviceNodeIsNamed) {
    QUORVEL_REQUIRE_ROOT();
    auto loop = makeDrive("QT-DEV-READ", "ext4");
    ASSERT_TRUE(loop);
    HeldProcess::Options o;
    o.program = "/bin/sh";
    o.args = {"-c", "exec 3<\"$1\" && echo ready && exec sleep 600", "sh", loop->device()};
    std::string why;
    auto reader = HeldProcess::spawn(o, &why);
    ASSERT_TRUE(reader) << why;
    ASSERT_TRUE(reader->becomes("sleep"));
    const auto drive = listed(*loop);
    ASSERT_TRUE(drive);

    const EjectResult result = Ejector().eject(*drive, false);

    ASSERT_TRUE(result.isBusy()) << result.description();
    EXPECT_EQ(result.asBusy()->dissenter, reader->pid());
    EXPECT_THAT(joinedNotes(result), HasSubstr(loop->device() + " is open in sleep (pid " +
                                               std::to_string(reader->pid()) + ")"));
    EXPECT_TRUE(loop->isMounted());
    EXPECT_TRUE(loop->isAttached());
}

// What the kernel holds a drive with is named, and nothing of the drive is unmounted.
TEST(EjectReach, KernelHoldsAreNamedAndTheDriveStays) {
    QUORVEL_REQUIRE_ROOT();
    struct Case {
        const char* what;
        // Sets the hold up on the drive mounted at `mount`; returns the words to find, or empty
        // when this system cannot make it (the case is then left out). `undo` ends it.
        std::function<std::string(const std::string& mount, std::vector<std::string>& undo)>
            arrange;
    };
    test::TempDir elsewhere;
    const std::string boundUnderMedia = "/media/QT-KHOLD-BOUND-" + std::to_string(::getpid());
    fs::create_directories(boundUnderMedia);
    struct Remove {
        std::string path;
        ~Remove() {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } removeBound{boundUnderMedia};
    const std::vector<Case> cases = {
        {"a swap file on it",
         [](const std::string& mount, std::vector<std::string>& undo) -> std::string {
             const std::string swap = mount + "/swapfile";
             if (test::run({"/usr/bin/dd", "if=/dev/zero", "of=" + swap, "bs=1M", "count=4"}) ||
                 test::run({"/usr/bin/chmod", "600", swap}) ||
                 test::run({"/usr/sbin/mkswap", swap}) || test::run({"/usr/sbin/swapon", swap}))
                 return {};
             undo.push_back("/usr/sbin/swapoff " + swap);
             return "A swap file on it is in use (" + swap + ")";
         }},
        {"a drive mounted inside it",
         [](const std::string& mount, std::vector<std::string>& undo) -> std::string {
             const std::string inner = mount + "/inner";
             fs::create_directory(inner);
             if (test::run({"/usr/bin/mount", "-t", "tmpfs", "none", inner}))
                 return {};
             undo.push_back("/usr/bin/umount " + inner);
             return "Another drive is mounted inside it (" + inner + ")";
         }},
        {"a disk image on it attached as a loop device",
         [](const std::string& mount, std::vector<std::string>& undo) -> std::string {
             const std::string image = mount + "/disk.img";
             std::string device;
             if (test::run({"/usr/bin/truncate", "-s", "1M", image}) ||
                 test::run({"/usr/sbin/losetup", "-f", "--show", image}, &device))
                 return {};
             while (!device.empty() && device.back() == '\n')
                 device.pop_back();
             undo.push_back("/usr/sbin/losetup -d " + device);
             return "A disk image on it is attached as " + fs::path(device).filename().string() +
                    " (" + image + ")";
         }},
        {"a folder of it bound elsewhere",
         [&](const std::string& mount, std::vector<std::string>& undo) -> std::string {
             fs::create_directory(mount + "/dir");
             if (test::run({"/usr/bin/mount", "--bind", mount + "/dir", elsewhere.path()}))
                 return {};
             undo.push_back("/usr/bin/umount " + elsewhere.path());
             return "A folder of it is mounted at " + elsewhere.path();
         }},
        // Under /media, where a drive of its own would be: still a folder of this one.
        {"a folder of it bound under /media",
         [&](const std::string& mount, std::vector<std::string>& undo) -> std::string {
             fs::create_directories(mount + "/dir/sub");
             if (test::run({"/usr/bin/mount", "--bind", mount + "/dir/sub", boundUnderMedia}))
                 return {};
             undo.push_back("/usr/bin/umount " + boundUnderMedia);
             return "A folder of it is mounted at " + boundUnderMedia;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto loop = makeDrive("QT-KHOLD", "ext4");
        ASSERT_TRUE(loop);
        std::vector<std::string> undo;
        const std::string words = c.arrange(loop->mountPaths().front(), undo);
        struct Undo {
            std::vector<std::string>& steps;
            ~Undo() {
                for (const auto& step : steps)
                    test::run({"/bin/sh", "-c", step});
            }
        } undoing{undo};
        if (words.empty()) {
            ADD_FAILURE() << "could not set up " << c.what;
            continue;
        }
        const auto drive = listed(*loop);
        ASSERT_TRUE(drive);
        // A bound folder is no drive, nor a volume of this one.
        EXPECT_EQ(drive->mountPaths(), loop->mountPaths());
        LinuxDiskSession session;
        for (const auto& volume : Volume::mounted(session))
            EXPECT_NE(volume.mountPath, boundUnderMedia);

        const EjectResult result = Ejector().eject(*drive, false);

        ASSERT_TRUE(result.asFailed()) << result.description();
        EXPECT_THAT(joinedNotes(result), HasSubstr(words)) << result.description();
        EXPECT_TRUE(loop->isMounted());
        EXPECT_TRUE(loop->isAttached());
        if (c.what == std::string("a folder of it bound under /media")) {
            EXPECT_TRUE(test::isMountPointNow(boundUnderMedia));
        }
    }
}

// Two volumes, one held: the look finds the holder before anything is unmounted, so both stay.
TEST(EjectReach, HolderOfOneVolumeKeepsEveryVolume) {
    QUORVEL_REQUIRE_ROOT();
    auto loop = test::makeDrive({"QT-PART-HELD", "QT-PART-FREE"});
    ASSERT_TRUE(loop);
    auto holder = HeldProcess::holder({"--cwd", loop->mountPaths().at(0)});
    ASSERT_TRUE(holder);
    const auto drive = listed(*loop);
    ASSERT_TRUE(drive);

    const EjectResult result = Ejector().eject(*drive, false);

    ASSERT_TRUE(result.isBusy()) << result.description();
    EXPECT_EQ(result.asBusy()->dissenter, holder->pid());
    EXPECT_TRUE(result.unmounted.empty());
    EXPECT_TRUE(loop->isMounted(0));
    EXPECT_TRUE(loop->isMounted(1));
    EXPECT_TRUE(loop->isAttached());
}

// Data written right before an eject is on the image afterwards, whole, and the file system is
// clean.
TEST(EjectReach, DataWrittenRightBeforeTheEjectSurvives) {
    QUORVEL_REQUIRE_ROOT();
    for (const std::string fsType : {"ext4", "btrfs"}) {
        SCOPED_TRACE(fsType);
        auto loop = makeDrive("QT-ROUND", fsType);
        ASSERT_TRUE(loop);
        const std::string file = loop->mountPaths().front() + "/data.bin";
        ASSERT_EQ(test::run({"/usr/bin/dd", "if=/dev/urandom", "of=" + file, "bs=64K", "count=32"}),
                  0);
        std::string before;
        ASSERT_EQ(test::run({"/usr/bin/sha256sum", file}, &before), 0);
        const auto drive = listed(*loop);
        ASSERT_TRUE(drive);

        EXPECT_EQ(Ejector().eject(*drive, false), EjectResult::ejected());
        ASSERT_TRUE(waitFor(30, [&] { return !loop->isAttached(); }));

        cleanImage(loop->image(), fsType);
        test::TempDir again;
        std::string device;
        ASSERT_EQ(test::run({"/usr/sbin/losetup", "-f", "--show", "-r", loop->image()}, &device),
                  0);
        while (!device.empty() && device.back() == '\n')
            device.pop_back();
        std::string after;
        if (test::run({"/usr/bin/mount", "-o", "ro", device, again.path()}) == 0) {
            test::run({"/usr/bin/sha256sum", again.path() + "/data.bin"}, &after);
            test::run({"/usr/bin/umount", again.path()});
        }
        test::run({"/usr/sbin/losetup", "-d", device});
        EXPECT_EQ(after.substr(0, 64), before.substr(0, 64));
        EXPECT_EQ(after.size() > 64, true) << "the file could not be read back";
    }
}

} // namespace
} // namespace quorvel
