#include "Core/Volume.h"
#include "Platform/LinuxDiskSession.h"
#include "Shared/Text.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UdevStack.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel {
namespace {

using test::LoopDrive;
using test::UdevStack;

// A drive's file system mounted at a folder whose name is not its label, so that only the label
// can name the volume; unmounted and removed when the test ends.
struct MountedAt {
    static std::unique_ptr<MountedAt> mount(const LoopDrive& loop, const std::string& path) {
        std::filesystem::create_directories(path);
        if (test::run({"/usr/bin/mount", "-t", "ext4", loop.device(), path}) != 0)
            return nullptr;
        return std::unique_ptr<MountedAt>(new MountedAt{path});
    }
    ~MountedAt() {
        test::run({"/usr/bin/umount", path});
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    std::string folderName() const { return path.substr(path.rfind('/') + 1); }
    std::string path;
};

std::optional<uint64_t> diskSeq(const std::string& kernelName) {
    const auto text = readFile("/sys/class/block/" + kernelName + "/diskseq");
    return text ? parseWhole<uint64_t>(trimmed(*text)) : std::nullopt;
}

std::optional<std::string> recordedLabel(const std::string& kernelName) {
    const auto record = LinuxDiskSession::readUdevRecord(kernelName);
    if (!record || !record->properties.count("ID_FS_LABEL"))
        return std::nullopt;
    return record->properties.at("ID_FS_LABEL");
}

// With udevd running, the label comes from its record through libudev: no probe of the device.
TEST(DrivesWithUdevd, LabelComesFromUdevsCurrentRecord) {
    QUORVEL_REQUIRE_ROOT();
    std::string why;
    auto udev = UdevStack::start(&why);
    ASSERT_TRUE(udev) << why;
    const std::string tag = std::to_string(::getpid());
    auto loop = LoopDrive::create({.labels = {"QT-UDV-L" + tag}, .mount = false}, &why);
    ASSERT_TRUE(loop) << why;
    udev->settle();

    const auto record = LinuxDiskSession::readUdevRecord(loop->kernelName());
    ASSERT_TRUE(record);
    EXPECT_EQ(recordedLabel(loop->kernelName()), "QT-UDV-L" + tag);
    EXPECT_EQ(record->diskSeq, diskSeq(loop->kernelName()));

    auto mounted = MountedAt::mount(*loop, "/media/qt-udv-folder-" + tag);
    ASSERT_TRUE(mounted);
    LinuxDiskSession::Paths paths;
    paths.probe = nullptr;
    const LinuxDiskSession session(paths);
    const auto volume = Volume::make(mounted->path, session, &session);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->name, "QT-UDV-L" + tag);
    EXPECT_EQ(volume->format, "ext4");
    EXPECT_TRUE(volume->isDiskImage);
}

// A record udevd made before the device was formatted again still matches the disk, but the
// mounted file system's own label, which the kernel gives, is the name.
TEST(DrivesWithUdevd, MountedLabelWinsOverARecordOfTheDeviceBeforeItWasFormatted) {
    QUORVEL_REQUIRE_ROOT();
    std::string why;
    auto udev = UdevStack::start(&why);
    ASSERT_TRUE(udev) << why;
    const std::string tag = std::to_string(::getpid());
    auto loop = LoopDrive::create({.labels = {"QT-UDV-NOW" + tag}, .mount = false}, &why);
    ASSERT_TRUE(loop) << why;
    udev->settle();
    auto mounted = MountedAt::mount(*loop, "/media/qt-udv-folder-" + tag);
    ASSERT_TRUE(mounted);

    LinuxDiskSession::Paths paths;
    paths.udevRecord = [](const std::string& kernelName) {
        auto record = LinuxDiskSession::readUdevRecord(kernelName);
        if (record)
            for (const char* key : {"ID_FS_LABEL", "ID_FS_LABEL_ENC"})
                record->properties[key] = "QT-UDV-BEFORE";
        return record;
    };
    const LinuxDiskSession session(paths);
    const auto volume = Volume::make(mounted->path, session, &session);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->name, "QT-UDV-NOW" + tag);
}

// udevd's record names the FAT size (ID_FS_VERSION): FAT16 is shown as FAT16, not probed.
TEST(DrivesWithUdevd, FatSizeComesFromUdevsRecord) {
    QUORVEL_REQUIRE_ROOT();
    std::string why;
    auto udev = UdevStack::start(&why);
    ASSERT_TRUE(udev) << why;
    const std::string label = "QU16" + std::to_string(::getpid() % 100000);
    auto loop = LoopDrive::create(
        {.labels = {label}, .sizeMiB = 40, .fsType = "vfat", .fatBits = 16}, &why);
    ASSERT_TRUE(loop) << why;
    udev->settle();
    const auto record = LinuxDiskSession::readUdevRecord(loop->kernelName());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->properties.count("ID_FS_VERSION") ? record->properties.at("ID_FS_VERSION")
                                                        : "",
              "FAT16");

    LinuxDiskSession::Paths paths;
    paths.probe = nullptr;
    const LinuxDiskSession session(paths);
    const auto volume = Volume::make(loop->mountPaths()[0], session, &session);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->format, "FAT16");
    EXPECT_EQ(volume->name, label);
}

// udevd ran and stopped, leaving its record of the loop device; the device now holds another
// file system. The record is ignored and the device itself read; once the test's stack is gone,
// so are its records. Where the machine's own udevd runs, which no test stops, it would write a
// fresh record at once: the sessions are then handed the first device's record as the stopped
// daemon left it.
TEST(DrivesWithUdevd, RecordLeftByAStoppedUdevdIsIgnoredForTheDeviceThatReplacedIt) {
    QUORVEL_REQUIRE_ROOT();
    std::string why;
    auto udev = UdevStack::start(&why);
    ASSERT_TRUE(udev) << why;
    const std::string tag = std::to_string(::getpid());
    auto first = LoopDrive::create({.labels = {"QT-UDV-OLD" + tag}, .mount = false}, &why);
    ASSERT_TRUE(first) << why;
    udev->settle();
    const std::string device = first->device(), name = first->kernelName();
    ASSERT_EQ(recordedLabel(name), "QT-UDV-OLD" + tag);
    const std::string record =
        "/run/udev/data/b" + trimmed(readFile("/sys/class/block/" + name + "/dev").value_or(""));
    ASSERT_TRUE(std::filesystem::exists(record)) << record;
    const auto left = LinuxDiskSession::readUdevRecord(name);
    ASSERT_TRUE(left);

    const bool ownDaemon = udev->stopDaemon();
    LinuxDiskSession::Paths paths;
    if (!ownDaemon) // the machine's: the record it leaves stands in for the stopped daemon's
        paths.udevRecord = [left, name](const std::string& kernelName) {
            return kernelName == name ? left : LinuxDiskSession::readUdevRecord(kernelName);
        };
    first.reset();
    auto second =
        LoopDrive::create({.labels = {"QT-UDV-NEW" + tag}, .mount = false, .device = device}, &why);
    ASSERT_TRUE(second) << why;
    ASSERT_EQ(second->kernelName(), name);
    // The stopped daemon's record still names the first file system.
    const auto stale = paths.udevRecord(name);
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->properties.at("ID_FS_LABEL"), "QT-UDV-OLD" + tag);

    auto mounted = MountedAt::mount(*second, "/media/qt-udv-folder-" + tag);
    ASSERT_TRUE(mounted);
    const LinuxDiskSession session(paths);
    const auto volume = Volume::make(mounted->path, session, &session);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->name, "QT-UDV-NEW" + tag);
    // Unable to read the device, the folder's name stands in, never the stale label.
    paths.probe = nullptr;
    const LinuxDiskSession blind(paths);
    EXPECT_EQ(Volume::make(mounted->path, blind, &blind)->name, mounted->folderName());

    udev.reset();
    if (!ownDaemon)
        return; // the machine's udevd and its records stay as they are
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_FALSE(LinuxDiskSession::readUdevRecord(name));
    EXPECT_FALSE(test::socketAnswers("/run/udev/control", SOCK_SEQPACKET));
}

} // namespace
} // namespace quorvel
