#include "Core/Ejector.h"
#include "Platform/LinuxDiskControl.h"
#include "tests/integration/eject/AsUser.h"
#include "tests/integration/eject/ListedDrive.h"
#include "tests/support/FuseClaim.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

// Holders that no mount table of this process shows: each must stop the eject before anything is
// unmounted, be named, and once it is gone the same eject goes through, with the kernel's own
// tools agreeing that nothing reaches the disk any more.
namespace quorvel {

void PrintTo(const EjectResult& result, std::ostream* out);

namespace {

namespace fs = std::filesystem;
using test::HeldProcess;
using test::listed;
using test::LoopDrive;
using test::waitFor;
using testing::HasSubstr;

std::string trimmedLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Everything the answer says: its message and its notes.
std::string said(const EjectResult& result) {
    std::string out = result.asFailed() ? result.asFailed()->message + "\n" : "";
    for (const auto& note : result.notes())
        out += note + "\n";
    return out;
}

// What sets a hold up and what ends it: its process first, then the commands, in order.
struct Hold {
    std::unique_ptr<HeldProcess> process;
    std::vector<std::string> undo;
    void end() {
        process.reset();
        for (const auto& step : undo)
            test::run({"/bin/sh", "-c", step});
        undo.clear();
    }
    ~Hold() { end(); }
};

std::unique_ptr<HeldProcess> spawnShell(const std::string& script, std::vector<std::string> args,
                                        const std::string& program = "/bin/sh",
                                        std::vector<std::string> before = {}) {
    HeldProcess::Options o;
    o.program = program;
    o.args = std::move(before);
    if (program != "/bin/sh")
        o.args.push_back("/bin/sh");
    o.args.insert(o.args.end(), {"-c", script, "sh"});
    o.args.insert(o.args.end(), args.begin(), args.end());
    std::string why;
    auto process = HeldProcess::spawn(o, &why);
    EXPECT_TRUE(process) << why;
    return process;
}

// Once the process runs `program`: a shell says it is ready before it becomes the program.
bool becomes(const HeldProcess& process, const std::string& program) {
    return waitFor(10, [&] {
        std::ifstream comm("/proc/" + std::to_string(process.pid()) + "/comm");
        std::string name;
        std::getline(comm, name);
        return name == program;
    });
}

std::string pidOf(const Hold& hold) {
    return hold.process ? std::to_string(hold.process->pid()) : "-";
}

// The device numbers of a drive's devices, read while they exist.
std::set<std::string> numbersOf(const LoopDrive& loop) {
    std::set<std::string> out;
    std::vector<std::string> nodes = loop.partitionDevices();
    nodes.push_back(loop.device());
    for (const auto& node : nodes) {
        struct stat info {};
        if (::stat(node.c_str(), &info) == 0)
            out.insert(std::to_string(major(info.st_rdev)) + ":" +
                       std::to_string(minor(info.st_rdev)));
    }
    return out;
}

// The kernel's own tools: no mount of its devices in any mount namespace (findmnt -N for one
// process of each), no loop device on it (losetup -a), no swap on it (swapon --show), and no
// process with its device open (fuser).
void expectNothingReaches(const LoopDrive& loop, const std::set<std::string>& numbers) {
    std::set<ino_t> views;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        struct stat view {};
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            ::stat((entry.path() / "ns/mnt").c_str(), &view) != 0 ||
            !views.insert(view.st_ino).second)
            continue;
        std::string mounts;
        test::run({"/usr/bin/findmnt", "-N", pid, "-rn", "-o", "MAJ:MIN,TARGET"}, &mounts);
        std::istringstream lines(mounts);
        for (std::string number, target; lines >> number && std::getline(lines, target);)
            EXPECT_EQ(numbers.count(number), 0u) << "pid " << pid << " still has" << target;
    }
    std::string loops;
    test::run({"/usr/sbin/losetup", "-a"}, &loops);
    EXPECT_EQ(loops.find(loop.device() + ":"), std::string::npos) << loops;
    for (const auto& number : numbers)
        EXPECT_EQ(loops.find("[" + number + "]"), std::string::npos) << loops;
    std::string swaps;
    test::run({"/usr/sbin/swapon", "--show=NAME", "--noheadings"}, &swaps);
    EXPECT_EQ(swaps.find(loop.mountPaths().front()), std::string::npos) << swaps;
    EXPECT_EQ(swaps.find(loop.device()), std::string::npos) << swaps;
    EXPECT_NE(test::run({"/bin/sh", "-c", "/usr/bin/fuser -s " + loop.device() + " 2>/dev/null"}),
              0);
}

// A folder under /media that the test mounts a drive below, with this propagation, so that the
// drive's mount has a parent of a known kind without touching this machine's own mounts.
struct MediaRoot {
    std::string path;
    explicit MediaRoot(const std::string& name, const std::string& propagation)
        : path("/media/" + name + std::to_string(::getpid())) {
        fs::create_directories(path);
        test::run({"/usr/bin/mount", "--bind", path, path});
        test::run({"/usr/bin/mount", "--make-" + propagation, path});
    }
    ~MediaRoot() {
        test::run({"/usr/bin/umount", "-l", path});
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

struct Case {
    const char* what;
    // Sets the hold up on the drive; answers the words the eject must say (with the holder's
    // pid where it names a process; empty: the holder scan names it), or nothing when it could
    // not be made.
    std::function<std::optional<std::string>(LoopDrive& loop, Hold& hold)> arrange;
    EjectResult::Case expected;
    bool dissenterIsTheProcess = false;
    bool partitioned = false;
    std::string mediaRoot = ""; // "shared" or "private": the drive goes below such a folder
};

void runCase(const Case& c) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<MediaRoot> root;
    if (!c.mediaRoot.empty())
        root = std::make_unique<MediaRoot>("QT-LOOK-ROOT", c.mediaRoot);
    std::string why;
    auto loop =
        LoopDrive::create({.labels = c.partitioned ? std::vector<std::string>{"QT-LOOK", "QT-LOOK2"}
                                                   : std::vector<std::string>{"QT-LOOK"},
                           .mountRoot = root ? root->path : "/media"},
                          &why);
    ASSERT_TRUE(loop) << why;
    const auto numbers = numbersOf(*loop);
    Hold hold;
    const auto words = c.arrange(*loop, hold);
    ASSERT_TRUE(words) << "could not set up " << c.what;
    const auto drive = listed(*loop);
    ASSERT_TRUE(drive) << "the drive is not listed";

    const EjectResult result = Ejector().eject(*drive, false);

    EXPECT_EQ(result.kind(), c.expected) << said(result);
    EXPECT_THAT(said(result), HasSubstr(*words));
    if (c.dissenterIsTheProcess) {
        ASSERT_TRUE(result.asBusy());
        EXPECT_EQ(result.asBusy()->dissenter, hold.process->pid());
    }
    // Nothing was touched.
    EXPECT_TRUE(result.unmounted.empty());
    for (const auto& path : loop->mountPaths())
        if (!c.partitioned || path == loop->mountPaths().front()) {
            EXPECT_TRUE(test::isMountPointNow(path)) << path;
        }
    EXPECT_TRUE(loop->isAttached());

    // Once the holder is gone, the same eject goes through, and the kernel agrees.
    hold.end();
    EjectResult last = EjectResult::failed("not run");
    EXPECT_TRUE(waitFor(10, [&] { return (last = Ejector().eject(*drive, false)).isSuccess(); }))
        << said(last) << last.description();
    EXPECT_TRUE(waitFor(30, [&] { return !loop->isAttached(); }));
    expectNothingReaches(*loop, numbers);
}

// What the kernel holds the disk with, beyond this view's mounts.
TEST(EjectLook, SystemHoldsAreNamedBeforeAnythingIsUnmounted) {
    QUORVEL_REQUIRE_ROOT();
    test::TempDir work;
    const std::string w = work.path();
    const std::vector<Case> cases = {
        {"an overlay whose upper and work folders are on it",
         [&](LoopDrive& loop, Hold& hold) -> std::optional<std::string> {
             const std::string m = loop.mountPaths().front();
             fs::create_directories(m + "/u");
             fs::create_directories(m + "/w");
             fs::create_directories(w + "/lower");
             fs::create_directories(w + "/ov");
             if (test::run({"/usr/bin/mount", "-t", "overlay", "ov", "-o",
                            "lowerdir=" + w + "/lower,upperdir=" + m + "/u,workdir=" + m + "/w",
                            w + "/ov"}))
                 return {};
             hold.undo.push_back("umount " + w + "/ov");
             return "a folder of it is part of the overlay mounted at " + w + "/ov";
         },
         EjectResult::Case::failed},
        {"an overlay with only a lower folder on it, a process inside",
         [&](LoopDrive& loop, Hold& hold) -> std::optional<std::string> {
             const std::string m = loop.mountPaths().front();
             fs::create_directories(m + "/l");
             fs::create_directories(w + "/u2");
             fs::create_directories(w + "/w2");
             fs::create_directories(w + "/ov2");
             if (test::run({"/usr/bin/mount", "-t", "overlay", "ov", "-o",
                            "lowerdir=" + m + "/l,upperdir=" + w + "/u2,workdir=" + w + "/w2",
                            w + "/ov2"}))
                 return {};
             hold.undo.push_back("umount " + w + "/ov2");
             hold.process = HeldProcess::holder({"--cwd", w + "/ov2"});
             return "a folder of it is part of the overlay mounted at " + w + "/ov2";
         },
         EjectResult::Case::failed},
        {"a disk image on it attached through a bind that was then detached",
         [&](LoopDrive& loop, Hold& hold) -> std::optional<std::string> {
             const std::string m = loop.mountPaths().front();
             fs::create_directories(m + "/sub");
             fs::create_directories(w + "/bind");
             std::string device;
             if (test::run({"/usr/bin/truncate", "-s", "1M", m + "/sub/inner.img"}) ||
                 test::run({"/usr/bin/mount", "--bind", m + "/sub", w + "/bind"}) ||
                 test::run({"/usr/sbin/losetup", "-f", "--show", w + "/bind/inner.img"}, &device))
                 return {};
             device = trimmedLine(device);
             hold.undo.push_back("losetup -d " + device);
             test::run({"/usr/bin/umount", "-l", w + "/bind"});
             return "a disk image on it is attached as " + fs::path(device).filename().string() +
                    " (/inner.img)";
         },
         EjectResult::Case::failed},
        {"a disk image on it, deleted since it was attached",
         [&](LoopDrive& loop, Hold& hold) -> std::optional<std::string> {
             const std::string image = loop.mountPaths().front() + "/gone.img";
             std::string device;
             if (test::run({"/usr/bin/truncate", "-s", "1M", image}) ||
                 test::run({"/usr/sbin/losetup", "-f", "--show", image}, &device))
                 return {};
             device = trimmedLine(device);
             hold.undo.push_back("losetup -d " + device);
             fs::remove(image);
             return "a disk image on it is attached as " + fs::path(device).filename().string() +
                    " (" + image + ")";
         },
         EjectResult::Case::failed},
        {"a swap file on it switched on through a bind that was then detached",
         [&](LoopDrive& loop, Hold& hold) -> std::optional<std::string> {
             const std::string m = loop.mountPaths().front();
             const std::string swap = m + "/sub/swapfile";
             fs::create_directories(m + "/sub/deeper");
             fs::create_directories(w + "/swapbind");
             if (test::run({"/usr/bin/dd", "if=/dev/zero", "of=" + swap, "bs=1M", "count=4"}) ||
                 test::run({"/usr/bin/chmod", "600", swap}) ||
                 test::run({"/usr/sbin/mkswap", swap}) ||
                 test::run({"/usr/bin/mount", "--bind", m + "/sub", w + "/swapbind"}) ||
                 test::run({"/usr/sbin/swapon", w + "/swapbind/swapfile"}))
                 return {};
             // Should the drive be unmounted after all, its file system is mounted again to
             // reach the swap file.
             hold.undo.push_back("swapoff " + swap + " || { mkdir -p " + w + "/again && mount " +
                                 loop.device() + " " + w + "/again && swapoff " + w +
                                 "/again/sub/swapfile; umount " + w + "/again; }");
             test::run({"/usr/bin/umount", "-l", w + "/swapbind"});
             return "a swap file on it is in use (" + swap + ")";
         },
         EjectResult::Case::failed},
        {"a mount namespace kept only by a bind of its file",
         [&](LoopDrive&, Hold& hold) -> std::optional<std::string> {
             const std::string keep = w + "/keep";
             fs::create_directories(keep);
             if (test::run({"/usr/bin/mount", "--bind", keep, keep}) ||
                 test::run({"/usr/bin/mount", "--make-private", keep}))
                 return {};
             hold.undo.push_back("umount " + keep + "/mnt; umount " + keep);
             std::ofstream(keep + "/mnt") << "";
             if (test::run({"/usr/bin/unshare", "--mount=" + keep + "/mnt", "--propagation",
                            "private", "/bin/true"}))
                 return {};
             return "it is still mounted in a private view that no program is in, kept at " + keep +
                    "/mnt";
         },
         EjectResult::Case::failed},
        {"a loop device stacked on the disk's device",
         [&](LoopDrive& loop, Hold& hold) -> std::optional<std::string> {
             std::string device;
             if (test::run({"/usr/sbin/losetup", "-f", "--show", "-r", loop.device()}, &device))
                 return {};
             device = trimmedLine(device);
             hold.undo.push_back("losetup -d " + device);
             return "its device " + loop.device() + " is attached as " +
                    fs::path(device).filename().string();
         },
         EjectResult::Case::failed},
        // A partition in use as swap: a holder of a listed drive, not "no external drive".
        {"a swap partition",
         [&](LoopDrive& loop, Hold& hold) -> std::optional<std::string> {
             const std::string part = loop.partitionDevices().at(1);
             if (test::run({"/usr/bin/umount", loop.mountPaths().at(1)}) ||
                 test::run({"/usr/sbin/mkswap", part}) || test::run({"/usr/sbin/swapon", part}))
                 return {};
             hold.undo.push_back("swapoff " + part);
             return "its device " + part + " is used as swap space";
         },
         EjectResult::Case::failed, false, true},
    };
    for (const auto& c : cases)
        runCase(c);
}

// Processes that reach the disk past this view's mounts: busy, the first of them the dissenter,
// nothing unmounted.
TEST(EjectLook, ProcessesAreNamedBeforeAnythingIsUnmounted) {
    QUORVEL_REQUIRE_ROOT();
    test::TempDir work;
    const std::string w = work.path();
    const std::vector<Case> cases = {
        // Its files are the holder scan's to name.
        {"a process working in a detached bind of the drive",
         [&](LoopDrive& loop, Hold& hold) -> std::optional<std::string> {
             fs::create_directories(w + "/cwdbind");
             if (test::run({"/usr/bin/mount", "--bind", loop.mountPaths().front(), w + "/cwdbind"}))
                 return {};
             hold.process = HeldProcess::holder({"--cwd", w + "/cwdbind"});
             test::run({"/usr/bin/umount", "-l", w + "/cwdbind"});
             if (!hold.process)
                 return {};
             return "";
         },
         EjectResult::Case::busy, true},
        {"the disk's device opened through a node of its own elsewhere",
         [&](LoopDrive& loop, Hold& hold) -> std::optional<std::string> {
             struct stat info {};
             ::stat(loop.device().c_str(), &info);
             const std::string node = w + "/node";
             if (test::run({"/usr/bin/mknod", node, "b", std::to_string(major(info.st_rdev)),
                            std::to_string(minor(info.st_rdev))}))
                 return {};
             hold.process = HeldProcess::holder({"--read", node, "--name", "reader"});
             return "Its device " + node + " is open in reader (pid " + pidOf(hold) + ")";
         },
         EjectResult::Case::busy, true},
        {"the disk's device mapped into memory, its descriptor closed",
         [&](LoopDrive& loop, Hold& hold) -> std::optional<std::string> {
             hold.process = HeldProcess::holder({"--map", loop.device(), "--name", "mapper"});
             return "Its device " + loop.device() + " is open in mapper (pid " + pidOf(hold) + ")";
         },
         EjectResult::Case::busy, true},
        {"a file on it registered with io_uring, its descriptor closed",
         [&](LoopDrive& loop, Hold& hold) -> std::optional<std::string> {
             const std::string file = loop.makeFile("ring.dat");
             hold.process = HeldProcess::holder({"--ring", file, "--name", "ringer"});
             return "A file on it (" + file + ") is registered with io_uring by ringer (pid " +
                    pidOf(hold) + ")";
         },
         EjectResult::Case::busy, true},
        // The kernel copies a mount into a view that follows this one, but leaves the copy in
        // place when the unmount comes, since something is mounted inside it there.
        {"a following view whose copy has a mount of its own inside",
         [&](LoopDrive& loop, Hold& hold) -> std::optional<std::string> {
             hold.process = spawnShell(
                 "mkdir -p \"$1/in\" && mount -t tmpfs none \"$1/in\" && echo ready && "
                 "exec sleep 600",
                 {loop.mountPaths().front()}, "/usr/bin/unshare", {"-m", "--propagation", "slave"});
             if (!hold.process || !becomes(*hold.process, "sleep"))
                 return {};
             return "It is still mounted in the private view of sleep (pid " + pidOf(hold) + ")";
         },
         EjectResult::Case::busy, true, false, "shared"},
        // A drive mount made shared under a private parent: its copy in a new view is its peer,
        // yet the unmount travels through the parent only.
        {"a shared mount of the drive under a private parent",
         [&](LoopDrive& loop, Hold& hold) -> std::optional<std::string> {
             if (test::run({"/usr/bin/mount", "--make-shared", loop.mountPaths().front()}))
                 return {};
             hold.process = spawnShell("echo ready && exec sleep 600", {}, "/usr/bin/unshare",
                                       {"-m", "--propagation", "unchanged"});
             if (!hold.process || !becomes(*hold.process, "sleep"))
                 return {};
             return "It is still mounted in the private view of sleep (pid " + pidOf(hold) + ")";
         },
         EjectResult::Case::busy, true, false, "private"},
        // A view's mount table comes a page of lines to a read: the drive, mounted there last,
        // stands beyond the first page.
        {"a private view with a mount table longer than a page, the drive mounted there last",
         [&](LoopDrive& loop, Hold& hold) -> std::optional<std::string> {
             hold.process = spawnShell(
                 "umount -l \"$3\" && for i in $(seq 80); do mkdir -p \"$2/m$i\" && "
                 "mount -t tmpfs none \"$2/m$i\" || exit 1; done && mkdir -p \"$2/d\" && "
                 "mount \"$1\" \"$2/d\" && echo ready && exec sleep 600",
                 {loop.device(), w, loop.mountPaths().front()}, "/usr/bin/unshare",
                 {"-m", "--propagation", "private"});
             if (!hold.process || !becomes(*hold.process, "sleep"))
                 return {};
             return "It is still mounted in the private view of sleep (pid " + pidOf(hold) + ")";
         },
         EjectResult::Case::busy, true},
    };
    for (const auto& c : cases)
        runCase(c);
}

// udev's workers may probe the disk and are not named; a program that merely calls itself udevd
// (or any of udev's names) is known by its program file and parent to be none of them.
TEST(EjectLook, AProgramNamedLikeUdevHoldsTheDriveLikeAnyOther) {
    QUORVEL_REQUIRE_ROOT();
    for (const std::string name : {"udevd", "systemd-udevd", "(udev-worker)"})
        runCase({"a program that calls itself udev's name",
                 [&](LoopDrive& loop, Hold& hold) -> std::optional<std::string> {
                     hold.process = HeldProcess::holder({"--read", loop.device(), "--name", name});
                     if (!hold.process)
                         return {};
                     return "Its device " + loop.device() + " is open in " + name + " (pid " +
                            pidOf(hold) + ")";
                 },
                 EjectResult::Case::busy, true});
}

// What a user who may not open the disk's devices, nor read other users' processes, can tell: the
// kernel's claim on the device cannot be told, and the look says that it could not see every
// process, rather than either passing for "free".
TEST(EjectLook, ALookThatCannotBeMadeWholeSaysSo) {
    QUORVEL_REQUIRE_ROOT();
    auto loop = test::makeDrive({"QT-LOOK-USER"});
    ASSERT_TRUE(loop);
    auto holder = HeldProcess::holder({"--read", loop->makeFile("held.txt")});
    ASSERT_TRUE(holder);
    const std::string said = test::asUser(test::otherUid(), test::otherUid(), [&] {
        LinuxDiskControl control;
        const auto claimed = control.isClaimed(loop->kernelName());
        const auto look = control.look(loop->kernelName());
        return std::string(!claimed   ? "unknown"
                           : *claimed ? "claimed"
                                      : "free") +
               "\n" + look.cutShort;
    });
    EXPECT_EQ(said, "unknown\nthe files of some programs can't be looked at");
}

// A user who owns a drive's top folder mounts a FUSE file system over it: the drive is still
// listed by its own mount, and its eject names the cover and its owner as what holds it, with
// nothing unmounted (an unmount of that folder would take the cover). Once the cover is gone the
// drive ejects.
TEST(EjectLook, AMountOverTheDrivesFolderHoldsItAndHidesNothing) {
    QUORVEL_REQUIRE_ROOT();
    auto loop = test::makeDrive({"QT-COVERED"});
    ASSERT_TRUE(loop);
    const std::string path = loop->mountPaths().front();
    const uid_t user = test::otherUid();
    ASSERT_EQ(::chown(path.c_str(), user, user), 0);
    std::string why;
    auto cover = test::FuseClaim::mount("cover", path, &why, user);
    ASSERT_TRUE(cover) << why;
    const passwd* account = ::getpwuid(user);
    const std::string owner =
        (account ? std::string(account->pw_name) + " (uid " : "(uid ") + std::to_string(user) + ")";
    const auto stacked = [&] {
        std::ifstream table("/proc/self/mountinfo");
        int count = 0;
        for (std::string line; std::getline(table, line);)
            count += line.find(" " + path + " ") != std::string::npos;
        return count;
    };
    ASSERT_EQ(stacked(), 2);

    const auto drive = listed(*loop);
    ASSERT_TRUE(drive) << "the drive is not listed";
    std::string listing;
    test::run({test::binDir() + "/Quorvel", "--cli", "list"}, &listing);
    EXPECT_THAT(listing, HasSubstr("QT-COVERED\t" + path + "\t"));

    const std::string words = "a " + std::string(test::FuseClaim::fsType) +
                              " file system mounted by " + owner + " covers it at " + path;
    const EjectResult result = Ejector().eject(*drive, false);
    ASSERT_TRUE(result.asFailed()) << result.description();
    EXPECT_THAT(result.asFailed()->message, HasSubstr(words));
    std::string out;
    EXPECT_EQ(test::run({test::binDir() + "/Quorvel", "--cli", "eject", path}, &out), 2);
    EXPECT_THAT(out, HasSubstr("failed\t"));
    EXPECT_THAT(out, HasSubstr(words));
    EXPECT_EQ(stacked(), 2);
    EXPECT_TRUE(loop->isAttached());

    cover.reset();
    EXPECT_EQ(Ejector().eject(*drive, false), EjectResult::ejected());
    EXPECT_TRUE(waitFor(30, [&] { return !loop->isAttached(); }));
}

// A descriptor sent over a Unix socket and never received: no program shows it, yet the kernel
// says busy. Busy, nothing unmounted, and the answer says what such a holder can be.
TEST(EjectLook, BusyThatNoProgramShowsIsSaidSo) {
    QUORVEL_REQUIRE_ROOT();
    runCase({"a descriptor in flight",
             [&](LoopDrive& loop, Hold& hold) -> std::optional<std::string> {
                 hold.process = HeldProcess::holder({"--send", loop.makeFile("sent.dat")});
                 // (A look that could not read every process says that too.)
                 return "for example an open file passed between programs";
             },
             EjectResult::Case::busy});
}

} // namespace
} // namespace quorvel
