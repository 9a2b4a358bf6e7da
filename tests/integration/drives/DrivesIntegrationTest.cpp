/*
 * Integration tests, run as root, that build real loop-device disk images and check how the drive
 * code sees them on this machine. They cover grouping mounted volumes into drives, reading labels
 * and file system types straight from the device, telling the FAT sizes and exFAT apart, taking a
 * mount's device from the kernel rather than its source text, and hearing block-device and
 * mount-table changes. The last test drives a VolumeMonitor on ThreadExecutor, a private thread
 * that stands in for a main thread. Publications keeps one entry each time the monitor's lists
 * change whether one mount path is present, so a burst of re-reads still yields a short, exact
 * history.
 */
#include "Core/Drive.h"
#include "Core/MainExecutor.h"
#include "Core/Volume.h"
#include "Core/VolumeMonitor.h"
#include "Platform/LinuxDiskSession.h"
#include "Shared/HelperPolicy.h"
#include "Shared/MountTable.h"
#include "Shared/RemovableMount.h"
#include "tests/support/FuseClaim.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::LoopDrive;
using test::LoopDriveOptions;
using test::makeDrive;

// Linear search by id. The pointer goes into the caller's vector, so it is valid only while that
// vector lives unchanged; nullptr when no drive has the id.
const Drive* findDrive(const std::vector<Drive>& drives, const std::string& id) {
    auto it = std::find_if(drives.begin(), drives.end(),
                           [&](const Drive& drive) { return drive.id == id; });
    return it == drives.end() ? nullptr : &*it;
}

// Each unpartitioned image is a drive of its own, keyed by the loop device's kernel name, and its
// one volume is that same device, so bsdName and wholeDiskBSDName match.
TEST(DrivesOnThisMachine, TwoMountedImagesAreTwoDrives) {
    QUORVEL_REQUIRE_ROOT();
    auto a = makeDrive({"QT-DRV-A"});
    auto b = makeDrive({"QT-DRV-B"});
    ASSERT_TRUE(a && b);

    LinuxDiskSession session;
    const auto drives = Drive::group(Volume::mounted(session));
    for (const auto* loop : {a.get(), b.get()}) {
        const Drive* drive = findDrive(drives, loop->kernelName());
        ASSERT_TRUE(drive) << loop->kernelName();
        ASSERT_EQ(drive->volumes.size(), 1u);
        const Volume& volume = drive->volumes[0];
        // The volume's name is its mount path after "/media/", e.g. /media/QT-DRV-A gives
        // QT-DRV-A.
        EXPECT_EQ(volume.name, loop->mountPaths()[0].substr(std::string("/media/").size()));
        EXPECT_EQ(volume.mountPath, loop->mountPaths()[0]);
        EXPECT_EQ(volume.bsdName, loop->kernelName());
        EXPECT_EQ(volume.wholeDiskBSDName, loop->kernelName());
        EXPECT_TRUE(drive->isDiskImage());
        EXPECT_EQ(drive->format(), "ext4");

        struct statvfs info {};
        ASSERT_EQ(::statvfs(volume.mountPath.c_str(), &info), 0);
        // The size is the file system's, from statvfs as total blocks times fragment size, not the
        // image file's length; the upper bound is 16 << 20 = 16,777,216 bytes.
        EXPECT_EQ(volume.sizeBytes, int64_t(info.f_blocks) * int64_t(info.f_frsize));
        EXPECT_GT(volume.sizeBytes, 10'000'000);
        EXPECT_LE(volume.sizeBytes, 16 << 20);
        EXPECT_EQ(drive->summary(), formatByteCount(volume.sizeBytes) + " · ext4 disk image");
    }
    // Sorted by name: A before B.
    const auto volumes = Volume::mounted(session);
    // Returns an iterator into volumes, so comparing two with < compares places in the sorted
    // listing; a path not listed gives end(), which is after every found one.
    auto position = [&](const std::string& path) {
        return std::find_if(volumes.begin(), volumes.end(),
                            [&](const Volume& v) { return v.mountPath == path; });
    };
    EXPECT_LT(position(a->mountPaths()[0]), position(b->mountPaths()[0]));
}

TEST(DrivesOnThisMachine, PartitionedImageIsOneDrive) {
    QUORVEL_REQUIRE_ROOT();
    // The true argument makes a partitioned image, whose two volumes appear as the loop name plus
    // p1 and p2.
    auto loop = makeDrive({"QT-DRV-P1", "QT-DRV-P2"}, true);
    ASSERT_TRUE(loop);

    LinuxDiskSession session;
    // Both lookups strip the partition suffix, e.g. loop3p2 and loop3p1 both lead back to loop3.
    EXPECT_EQ(session.physicalWholeDisk(loop->kernelName() + "p2"), loop->kernelName());
    EXPECT_EQ(session.wholeDisk(loop->kernelName() + "p1"), loop->kernelName());

    const auto drives = Drive::group(Volume::mounted(session));
    const Drive* drive = findDrive(drives, loop->kernelName());
    ASSERT_TRUE(drive);
    // One drive holds both volumes; its name joins their labels with " and ", and its summary
    // counts the volumes instead of giving a size.
    EXPECT_EQ(drive->name(), "QT-DRV-P1 and QT-DRV-P2");
    EXPECT_EQ(drive->mountPaths(), loop->mountPaths());
    EXPECT_EQ(drive->summary(), "2 volumes on one disk · ext4");
    EXPECT_EQ(drive->volumes[1].bsdName, loop->kernelName() + "p2");
    EXPECT_EQ(drive->volumes[1].wholeDiskBSDName, loop->kernelName());
}

TEST(DrivesOnThisMachine, NameIsTheFileSystemLabel) {
    QUORVEL_REQUIRE_ROOT();
    LoopDriveOptions options;
    options.labels = {"QT-DRV-LABEL"};
    options.mount = false;
    std::string why;
    auto loop = LoopDrive::create(options, &why);
    ASSERT_TRUE(loop) << why;
    // Only the TempDir's last path part is used: rfind('/') + 1 takes what follows the final
    // slash, e.g. /tmp/abc123 gives /media/qt-drv-abc123.
    test::TempDir scratch; // keeps the folder name unique
    const std::string mountPath =
        "/media/qt-drv-" + scratch.path().substr(scratch.path().rfind('/') + 1);
    std::filesystem::create_directories(mountPath);
    ASSERT_EQ(test::run({"/usr/bin/mount", "-t", "ext4", loop->device(), mountPath}), 0);
    // The guard's destructor runs on every exit from the test after this point, a failed ASSERT
    // included; the lazy umount detaches the mount even while busy, then the folder is removed.
    struct Unmount {
        std::string path;
        ~Unmount() {
            test::run({"/usr/bin/umount", "-l", path});
            std::filesystem::remove(path);
        }
    } unmount{mountPath};

    LinuxDiskSession session;
    auto volume = Volume::make(mountPath, session, &session);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->name, "QT-DRV-LABEL");

    // Without a way to read the label, the folder's name stands in.
    LinuxDiskSession::Paths paths;
    // With both the probe and the udev record set to null, the session has no source for the
    // label, so the name falls back to the folder's name below /media/.
    paths.probe = nullptr;
    paths.udevRecord = nullptr;
    LinuxDiskSession blind(paths);
    auto unnamed = Volume::make(mountPath, blind, &blind);
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->name, mountPath.substr(std::string("/media/").size()));
}

// The in-process probe reads the label as it stands, also one that blkid's udev output escapes,
// and answers nothing for what holds no file system.
TEST(DrivesOnThisMachine, ProbeReadsLabelAndType) {
    QUORVEL_REQUIRE_ROOT();
    LoopDriveOptions options;
    // One label holds spaces, the other an accented letter and a backslash; the probe must return
    // both byte for byte.
    options.labels = {"QT-DRV a b", "QT-DRV\u00e9\\x"};
    options.mount = false;
    std::string why;
    auto loop = LoopDrive::create(options, &why);
    ASSERT_TRUE(loop) << why;
    ASSERT_EQ(loop->partitionDevices().size(), 2u);

    // Without a mounted type, with the right one, and with a kernel name libblkid does not know.
    for (const std::string type : {"", "ext4", "ntfs3"}) {
        for (size_t i = 0; i < 2; ++i) {
            const auto& device = loop->partitionDevices()[i];
            const auto probed = LinuxDiskSession::probeDevice(device, type);
            ASSERT_TRUE(probed) << device << " " << type;
            EXPECT_EQ(probed->at("ID_FS_LABEL"), options.labels[i]) << type;
            EXPECT_EQ(probed->at("ID_FS_TYPE"), "ext4") << type;
        }
    }

    // The whole disk holds a partition table, not a file system.
    const auto whole = LinuxDiskSession::probeDevice(loop->device());
    // The whole disk may yield no answer at all or one without a label; either passes, but a label
    // there would fail.
    EXPECT_FALSE(whole && whole->count("ID_FS_LABEL"));
    EXPECT_FALSE(LinuxDiskSession::probeDevice("/dev/null"));
    EXPECT_FALSE(LinuxDiskSession::probeDevice("/nonexistent/device"));
}

// FAT12, FAT16 and FAT32 are told apart, as is exFAT, read from the device itself (no udevd).
TEST(DrivesOnThisMachine, FatSizesAndExfatAreToldApart) {
    QUORVEL_REQUIRE_ROOT();
    struct Case {
        std::string fsType;
        int fatBits;
        std::string format, description;
    };
    const Case cases[] = {
        {"vfat", 12, "FAT12", "MS-DOS (FAT12)"},
        {"vfat", 16, "FAT16", "MS-DOS (FAT16)"},
        {"vfat", 32, "FAT32", "MS-DOS (FAT32)"},
        {"exfat", 0, "ExFAT", "ExFAT"},
    };
    LinuxDiskSession::Paths paths;
    paths.udevRecord = nullptr;
    const LinuxDiskSession session(paths);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        // The label is "QF", the FAT bit count, the first two letters of the type and the pid
        // modulo 100000; e.g. vfat, 16 bits, pid 1234567 gives QF16vf34567, eleven characters, the
        // most a FAT label holds.
        const std::string label = "QF" + std::to_string(c.fatBits) + c.fsType.substr(0, 2) +
                                  std::to_string(::getpid() % 100000);
        std::string why;
        auto loop = LoopDrive::create(
            {.labels = {label}, .sizeMiB = 40, .fsType = c.fsType, .fatBits = c.fatBits}, &why);
        ASSERT_TRUE(loop) << why;
        const auto& mountPath = loop->mountPaths()[0];
        // The session has no udev record, so this description must come from reading the device
        // itself.
        EXPECT_EQ(session.resources(mountPath)->formatDescription, c.description);
        const auto volume = Volume::make(mountPath, session, &session);
        ASSERT_TRUE(volume);
        EXPECT_EQ(volume->format, c.format);
        EXPECT_EQ(volume->name, label);
        // (fusefat tells no size of a FAT32 volume; the kernel's driver would)
        EXPECT_TRUE(volume->summary().ends_with(c.format + " disk image")) << volume->summary();
    }
}

// Keeps the last match, not the first, so when a path appears more than once the later entry in
// the table's order wins.
const MountEntry* entryAt(const std::vector<MountEntry>& mounts, const std::string& path) {
    const MountEntry* found = nullptr;
    for (const auto& entry : mounts)
        if (entry.mountPoint == path)
            found = &entry;
    return found;
}

// The device behind a mount is the kernel's word: the mount's own device number for ext4, the
// device btrfs lists as its own for btrfs (whose numbers are anonymous). A FUSE mount that names
// the same device as its source is no drive at all.
TEST(DrivesOnThisMachine, DeviceOfAMountIsTheKernelsWordNeverItsSourceText) {
    QUORVEL_REQUIRE_ROOT();
    const std::string tag = std::to_string(::getpid());
    for (const std::string fsType : {"ext4", "btrfs"}) {
        SCOPED_TRACE(fsType);
        std::string why;
        auto loop = LoopDrive::create(
            {.labels = {"QT-DEV-" + fsType.substr(0, 2) + tag}, .sizeMiB = 128, .fsType = fsType},
            &why);
        ASSERT_TRUE(loop) << why;
        const std::string drivePath = loop->mountPaths().at(0);
        // The FUSE mount names the loop device as its source text, yet lives at another path; the
        // checks below show it is never taken for the drive.
        auto claim = test::FuseClaim::mount(loop->device(), "/media/QT-FUSE-" + tag, &why);
        ASSERT_TRUE(claim) << why;
        const std::string fusePath = claim->mountPoint();

        const auto mounts = MountTable::read();
        const MountEntry* drive = entryAt(mounts, drivePath);
        const MountEntry* fuse = entryAt(mounts, fusePath);
        ASSERT_TRUE(drive && fuse);
        EXPECT_EQ(fuse->source, loop->device());
        EXPECT_EQ(fuse->fsType, test::FuseClaim::fsType);
        EXPECT_TRUE(RemovableMount::accepts(*drive));
        // The backing device is the kernel name, e.g. loop5, not the source text /dev/loop5 that
        // the FUSE entry also carries.
        EXPECT_EQ(RemovableMount::backingDevice(*drive), loop->kernelName());
        EXPECT_FALSE(RemovableMount::accepts(*fuse));
        EXPECT_EQ(RemovableMount::backingDevice(*fuse), std::nullopt);

        const LinuxDiskSession session;
        EXPECT_EQ(session.diskForVolumePath(drivePath), loop->kernelName());
        EXPECT_FALSE(session.isRemovableMount(fusePath));
        EXPECT_EQ(session.diskForVolumePath(fusePath), std::nullopt);
        std::vector<std::string> listed;
        for (const auto& volume : Volume::mounted(session))
            if (volume.mountPath == drivePath || volume.mountPath == fusePath)
                listed.push_back(volume.mountPath);
        // Of the two paths, only the real drive is listed as a volume.
        EXPECT_EQ(listed, std::vector<std::string>{drivePath});
        EXPECT_TRUE(HelperPolicy::isMountPoint(drivePath));
        EXPECT_FALSE(HelperPolicy::isMountPoint(fusePath));
    }
}

TEST(DrivesOnThisMachine, WatchHearsBlockDevicesAndTheMountTable) {
    QUORVEL_REQUIRE_ROOT();
    LinuxDiskSession session;
    // Atomic because the callback may run on the watch's own thread while the test reads the
    // count.
    std::atomic<int> events{0};
    auto watch = session.watch([&] { ++events; });
    ASSERT_TRUE(watch);
    // Waits up to 30 seconds for the count to pass a snapshot taken before the action, so earlier
    // events cannot satisfy it.
    auto waitForEvent = [&](int after) {
        return test::waitFor(30, [&] { return events.load() > after; });
    };

    // Attaching an image is a block-device event (no mount involved).
    LoopDriveOptions options;
    options.labels = {"QT-DRV-W"};
    options.mount = false;
    auto loop = LoopDrive::create(options);
    ASSERT_TRUE(loop);
    EXPECT_TRUE(waitForEvent(0));

    int before = events.load();
    test::TempDir folder;
    ASSERT_EQ(test::run({"/usr/bin/mount", "-t", "tmpfs", "none", folder.path()}), 0);
    EXPECT_TRUE(waitForEvent(before));
    before = events.load();
    ASSERT_EQ(test::run({"/usr/bin/umount", folder.path()}), 0);
    EXPECT_TRUE(waitForEvent(before));

    // A stopped watch hears nothing more; a second watch, still running, shows that the
    // changes were there to be heard.
    std::atomic<int> witnessed{0};
    auto witness = session.watch([&] { ++witnessed; });
    ASSERT_TRUE(witness);
    // Once reset returns, no further callback can raise events, so after the witness hears the new
    // mount and unmount, events must still equal its snapshot.
    watch.reset(); // stops and joins its thread
    before = events.load();
    ASSERT_EQ(test::run({"/usr/bin/mount", "-t", "tmpfs", "none", folder.path()}), 0);
    ASSERT_EQ(test::run({"/usr/bin/umount", folder.path()}), 0);
    EXPECT_TRUE(test::waitFor(30, [&] { return witnessed.load() > 0; }));
    EXPECT_EQ(events.load(), before);
}

// A main thread of its own: runs posted jobs in time order.
class ThreadExecutor : public MainExecutor {
public:
    // thread_ is declared last, so the mutex, condition, flag and queue are all built before
    // loop() starts using them.
    ThreadExecutor() : thread_([this] { loop(); }) {}
    // Sets stop_ under the lock, then wakes the loop; a running job finishes first, but jobs still
    // queued are dropped unrun, and join waits for the thread to end.
    ~ThreadExecutor() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> job) override { postAfter(0ms, std::move(job)); }
    void postAfter(std::chrono::milliseconds delay, std::function<void()> job) override {
        {
            std::lock_guard lock(mutex_);
            // The key is (due time, sequence number): seq_ keeps two jobs due at the same instant
            // as separate entries and runs them in the order they were posted, since the map sorts
            // by both.
            jobs_.emplace(std::make_pair(std::chrono::steady_clock::now() + delay, seq_++),
                          std::move(job));
        }
        wake_.notify_all();
    }
    // Runs `job` on the executor's thread and waits for it.
    void sync(const std::function<void()>& job) {
        // The promise lives on this stack, and the wait keeps it alive until the job sets it.
        // Calling sync from the executor's own thread would block forever, since the job could
        // never run.
        std::promise<void> done;
        post([&] {
            job();
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    // The lock is held except while a job runs, so a job may post more jobs. wait_until wakes at
    // the due time or on any post, then re-reads the earliest entry in case a sooner job arrived.
    void loop() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (jobs_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto first = jobs_.begin();
            if (first->first.first > std::chrono::steady_clock::now()) {
                wake_.wait_until(lock, first->first.first);
                continue;
            }
            // The job is moved out and erased before the lock is dropped, so it runs exactly once.
            auto job = std::move(first->second);
            jobs_.erase(first);
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    long seq_ = 0;
    std::map<std::pair<std::chrono::steady_clock::time_point, long>, std::function<void()>> jobs_;
    std::thread thread_;
};

// Whether the published lists show our drive's volumes, one entry per publication that changed
// that (other engineers' drives may come and go at the same time).
class Publications {
public:
    explicit Publications(std::string mountPath) : mountPath_(std::move(mountPath)) {}
    // Records only flips of presence; a publication with the same presence as the last one is
    // counted in unrelated_. E.g. false, false, true, true, false gives seen {false, true, false}
    // with unrelated_ 2.
    void record(const std::vector<Volume>& volumes) {
        const bool present = std::any_of(volumes.begin(), volumes.end(), [&](const Volume& v) {
            return v.mountPath == mountPath_;
        });
        std::lock_guard lock(mutex_);
        if (seen_.empty() || seen_.back() != present)
            seen_.push_back(present);
        else
            ++unrelated_;
    }
    std::vector<bool> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Polls seen() until it holds at least count entries or the seconds run out.
    bool waitFor(size_t count, double seconds) {
        return test::waitFor(seconds, [&] { return seen().size() >= count; });
    }

private:
    std::string mountPath_;
    std::mutex mutex_;
    std::vector<bool> seen_;
    int unrelated_ = 0;
};

TEST(DrivesOnThisMachine, MonitorSeesAMountAndAnUnmountOnceEach) {
    QUORVEL_REQUIRE_ROOT();
    auto first = makeDrive({"QT-DRV-M1"});
    ASSERT_TRUE(first);

    auto executor = std::make_shared<ThreadExecutor>();
    auto session = std::make_shared<LinuxDiskSession>();
    const std::string mountPath = "/media/QT-DRV-M2";
    Publications publications(mountPath);
    std::shared_ptr<VolumeMonitor> monitor;
    // Creating the monitor, reading its first lists and adding the observer share one job on the
    // executor's thread, so the first entry is the state before the second drive exists.
    executor->sync([&] {
        monitor = VolumeMonitor::create(session, executor);
        publications.record(monitor->volumes());
        monitor->addObserver([&](const std::vector<Volume>& v) { publications.record(v); });
    });
    EXPECT_EQ(publications.seen(), std::vector<bool>{false});

    auto second = makeDrive({"QT-DRV-M2"});
    ASSERT_TRUE(second);
    // The second entry is the flip to present; more entries would mean the drive was seen to
    // vanish and return.
    ASSERT_TRUE(publications.waitFor(2, 60)) << "the mount was not published";
    // Re-reads run one at a time on the executor, so once one that starts now has run, none that
    // began during the burst is left to publish; later ones read the settled system.
    executor->sync([&] { monitor->refresh(); });
    EXPECT_EQ(publications.seen(), (std::vector<bool>{false, true}));
    executor->sync([&] {
        const auto drives = Drive::group(monitor->volumes());
        const Drive* drive = findDrive(drives, second->kernelName());
        ASSERT_TRUE(drive);
        EXPECT_EQ(drive->name(), "QT-DRV-M2");
        EXPECT_TRUE(drive->isDiskImage());
    });

    ASSERT_EQ(test::run({"/usr/bin/umount", mountPath}), 0);
    ASSERT_TRUE(publications.waitFor(3, 60)) << "the unmount was not published";
    executor->sync([&] { monitor->refresh(); });
    EXPECT_EQ(publications.seen(), (std::vector<bool>{false, true, false}));

    // The monitor is dropped inside a job on the executor's thread, as it was created, while the
    // executor is still running.
    executor->sync([&] { monitor.reset(); });
}

} // namespace
} // namespace quorvel
