/*
 * Tests Ejector against FakeDiskSession and FakeDiskControl, with a generated shell script acting
 * as the command-line tool it falls back to. Machine mounts volumes in the fake session, registers
 * their device, whole and physical disks, tracks which mount paths exist, and builds Ejectors and
 * Drives from that state. The cases follow one eject: a flush, an unmount of each whole disk in
 * order, then one eject of the physical disk. They also cover the fallbacks through the tool when
 * an unmount or eject is refused, and the refusals for drives that are gone, not external, or
 * mounted for another user.
 */
#include "Core/Ejector.h"

#include "Platform/FakeDiskControl.h"
#include "Platform/FakeDiskSession.h"
#include "tests/support/TestSupport.h"

#include <barrier>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace quorvel {
namespace {

using Call = FakeDiskControl::Call;

// A stand-in for udisksctl: logs its arguments, prints what the test set for its verb and exits
// with the status set for it.
class FakeTool {
public:
    // The reply to one verb: the exit status, and the text written to stdout and stderr.
    struct Answer {
        int status = 0;
        std::string stdoutText, stderrText;
    };

    explicit FakeTool(std::map<std::string, Answer> answers) {
        std::ostringstream script;
        // The script first appends its whole argument list as one line to the log, so runs()
        // yields one entry per call, such as "unmount -b /dev/sdb2".
        script << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log() << "'\ncase \"$1\" in\n";
        for (const auto& [verb, answer] : answers) {
            // Answer texts sit between single quotes and so must not contain one; a verb with no
            // answer falls through to exit 0 with no output.
            script << verb << ")\n  printf '%s' '" << answer.stdoutText << "'\n  printf '%s' '"
                   << answer.stderrText << "' >&2\n  exit " << answer.status << ";;\n";
        }
        script << "esac\nexit 0\n";
        // The script is made executable so the Ejector can run it by path.
        std::ofstream(path()) << script.str();
        ::chmod(path().c_str(), 0755);
    }
    std::string path() const { return dir_.path() + "/udisksctl"; }
    // If the tool never ran there is no log file, and the result is empty.
    std::vector<std::string> runs() const {
        std::vector<std::string> out;
        std::ifstream in(log());
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

private:
    std::string log() const { return dir_.path() + "/log"; }
    test::TempDir dir_;
};

// device is the disk the volume is mounted from; whole and physical are stored on that disk's
// record.
struct VolumeSpec {
    std::string name, device, whole, physical;
};

// Every mount sits in the folder of user "user", which the another-user cases depend on.
std::string mountOf(const std::string& name) {
    return "/media/user/" + name;
}

// A session holding mounted volumes; every mount path counts as existing while mounted.
struct Machine {
    std::shared_ptr<FakeDiskSession> session = std::make_shared<FakeDiskSession>();
    std::shared_ptr<FakeDiskControl> control = std::make_shared<FakeDiskControl>();
    // The paths the Ejector's existence check reports as present; mount fills it, unmountAll or a
    // test empties it.
    std::set<std::string> existing;

    void addDisk(const std::string& name, std::optional<std::string> whole = std::nullopt,
                 std::optional<std::string> physical = std::nullopt,
                 std::optional<std::string> mountPath = std::nullopt) {
        FakeDiskSession::Disk disk;
        disk.description.mediaBSDName = name;
        // Only the volume's own device carries its mount path; the extra disks added by mount get
        // none.
        disk.description.volumePath = mountPath;
        disk.whole = whole;
        disk.physical = physical;
        session->addDisk(name, disk);
    }
    void mount(const VolumeSpec& v) {
        VolumeResources r;
        r.name = v.name;
        r.isLocal = true;
        r.isRootFileSystem = false;
        r.isInternal = false;
        session->addVolume(mountOf(v.name), r, v.device);
        addDisk(v.device, v.whole, v.physical, mountOf(v.name));
        existing.insert(mountOf(v.name));
        // Whole and physical disks get their own records unless they are the device itself, each
        // naming physical as its physical disk.
        for (const auto& d : {v.whole, v.physical})
            if (d != v.device)
                addDisk(d, std::nullopt, v.physical);
    }
    void unmountAll() {
        for (const auto& path : session->mountedVolumePaths())
            session->removeVolume(path);
        existing.clear();
    }
    // Collects the mounted volumes with the given names, in the session's order rather than the
    // order of names.
    Drive drive(const std::string& id, const std::vector<std::string>& names) const {
        std::vector<Volume> volumes;
        for (const auto& v : Volume::mounted(*session))
            if (std::find(names.begin(), names.end(), v.name) != names.end())
                volumes.push_back(v);
        // With nothing left mounted, plain volumes are built from the names and their mount paths,
        // so a drive can still be handed in after unmounting.
        if (volumes.empty()) // already unmounted: a drive as the caller last saw it
            for (const auto& n : names)
                volumes.push_back(Volume{n, mountOf(n), {}, {}, {}, 0, "", false});
        return Drive(id, volumes);
    }
    // The default tool path points at no file; the existence check reads existing through this, so
    // the Machine must outlive the Ejector.
    Ejector ejector(const std::string& tool = "/nonexistent/udisksctl") {
        return Ejector(session, control, tool,
                       [this](const std::string& p) { return existing.count(p) > 0; });
    }
    // Disk names of unmount calls only, in call order.
    std::vector<std::string> unmounted() const {
        std::vector<std::string> out;
        for (const auto& c : control->calls())
            if (c.op == "unmount")
                out.push_back(c.disk);
        return out;
    }
};

TEST(Ejector, UnmountsEveryWholeDiskThenEjectsThePhysicalDiskOnce) {
    struct Case {
        const char* what;
        std::vector<VolumeSpec> volumes;
        std::string drive;
        std::vector<std::string> targets;
    };
    const std::vector<Case> cases = {
        {"two partitions of one disk",
         {{"A", "sdb1", "sdb", "sdb"}, {"B", "sdb2", "sdb", "sdb"}},
         "sdb",
         {"sdb"}},
        {"one volume on the whole disk", {{"Stick", "sdd", "sdd", "sdd"}}, "sdd", {"sdd"}},
        // Stacked volumes keep their name order; the physical disk moves to the end.
        {"mapped volumes on a disk",
         {{"A", "dm-1", "dm-1", "sdc"}, {"B", "sdc1", "sdc", "sdc"}, {"C", "dm-0", "dm-0", "sdc"}},
         "sdc",
         {"dm-1", "dm-0", "sdc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case runs with and without force; the flag reaches only the unmount calls, never
        // flush or eject.
        for (const bool force : {false, true}) {
            Machine m;
            for (const auto& v : c.volumes)
                m.mount(v);
            // sde is mounted but appears in none of the expected calls.
            m.mount({"Other", "sde1", "sde", "sde"}); // another drive is never touched
            std::vector<std::string> names;
            for (const auto& v : c.volumes)
                names.push_back(v.name);

            EXPECT_EQ(m.ejector().eject(m.drive(c.drive, names), force), EjectResult::ejected());

            // One flush, one unmount per target in the case's order, then one eject of the drive's
            // id.
            std::vector<Call> expected = {{"flush", "", false}};
            for (const auto& t : c.targets)
                expected.push_back({"unmount", t, force});
            expected.push_back({"eject", c.drive, false});
            EXPECT_EQ(m.control->calls(), expected);
        }
    }
}

TEST(Ejector, BusyRefusalFallsBackToUdisksForEachMountedPartition) {
    // Each of these four refusal statuses is treated as busy and sent on to the tool.
    for (const int32_t status : {0xC001, 0xC010, int32_t(0xF8DA0002), int32_t(0xF8DA0008)}) {
        SCOPED_TRACE(status);
        Machine m;
        m.mount({"A", "sdb1", "sdb", "sdb"});
        m.mount({"B", "sdb2", "sdb", "sdb"});
        // The tool is tried on the disk's partitions in this order, so sdb2 comes before sdb1.
        m.control->mounted["sdb"] = {"sdb2", "sdb1"};
        m.control->onUnmount = [&](const std::string&, bool) {
            return Dissent{status, "Device or resource busy"};
        };
        FakeTool tool({{"unmount", {1, "", "Error unmounting /dev/sdb2: target is busy\n"}}});

        // The tool's stderr names no process, so the result is busy with no PID.
        EXPECT_EQ(m.ejector(tool.path()).eject(m.drive("sdb", {"A", "B"}), false),
                  EjectResult::busy());
        // The first refusal stops the fallback.
        EXPECT_EQ(tool.runs(), std::vector<std::string>{"unmount -b /dev/sdb2"});
        // No eject follows: the last control call is still the refused unmount.
        EXPECT_EQ(m.control->calls().back().op, "unmount");
    }
}

// The refused unmount of dm-0 hands over to the tool, which is run once for each entry in mounted;
// the Ejector then ejects sdc without trying to unmount sdc through control.
TEST(Ejector, SuccessfulFallbackSkipsRemainingTargetsAndEjects) {
    for (const bool force : {false, true}) {
        Machine m;
        m.mount({"A", "dm-0", "dm-0", "sdc"});
        m.mount({"B", "sdc1", "sdc", "sdc"});
        m.control->mounted["sdc"] = {"dm-0", "sdc1"};
        m.control->onUnmount = [](const std::string&, bool) { return Dissent::fromErrno(EBUSY); };
        FakeTool tool({{"unmount", {0, "", ""}}});

        EXPECT_EQ(m.ejector(tool.path()).eject(m.drive("sdc", {"A", "B"}), force),
                  EjectResult::ejected());
        EXPECT_EQ(m.unmounted(), std::vector<std::string>{"dm-0"});
        EXPECT_EQ(m.control->calls().back(), (Call{"eject", "sdc", false}));
        // force adds --force to every tool run.
        const std::string flag = force ? " --force" : "";
        EXPECT_EQ(tool.runs(), (std::vector<std::string>{"unmount -b /dev/dm-0" + flag,
                                                         "unmount -b /dev/sdc1" + flag}));
    }
}

// EPERM is sent to the tool like a busy refusal; when the tool fails, its stderr or stdout is
// searched for a dissenting process, and text naming none gives plain busy.
TEST(Ejector, FailedFallbackReportsTheProcessTheToolNames) {
    struct Case {
        std::string out, err;
        EjectResult expected;
    };
    const std::vector<Case> cases = {
        {"",
         "Unmount of disk4 failed: at least one volume could not be unmounted\n"
         "Unmount failed for disk4s1: dissented by PID 512 (/Applications/My App.app)\n",
         EjectResult::busy(512, "/Applications/My App.app")},
        {"Unmount failed: dissented by PID 512\n", "", EjectResult::busy(512)},
        {"Error unmounting /dev/sdb1: target is busy\n", "", EjectResult::busy()},
    };
    for (const auto& c : cases) {
        Machine m;
        m.mount({"A", "sdb1", "sdb", "sdb"});
        m.control->mounted["sdb"] = {"sdb1"};
        m.control->onUnmount = [](const std::string&, bool) { return Dissent::fromErrno(EPERM); };
        FakeTool tool({{"unmount", {1, c.out, c.err}}});
        EXPECT_EQ(m.ejector(tool.path()).eject(m.drive("sdb", {"A"}), false), c.expected)
            << c.out << c.err;
    }
}

// Any other refusal ends the eject with a failure: an errno gives the system's text, while a
// status with no text is shown in lower-case hexadecimal.
TEST(Ejector, OtherUnmountRefusalsFailAtOnceWithTheSystemTextOrTheStatus) {
    struct Case {
        Dissent dissent;
        std::string message;
    };
    const std::vector<Case> cases = {
        {Dissent::fromErrno(EINVAL), "Invalid argument"},
        {{0xC011, std::nullopt}, "Disk Arbitration error 0xc011"},
        {{int32_t(0xF8DA0001), std::nullopt}, "Disk Arbitration error 0xf8da0001"},
    };
    for (const auto& c : cases) {
        Machine m;
        m.mount({"A", "dm-0", "dm-0", "sdc"});
        m.mount({"B", "sdc1", "sdc", "sdc"});
        m.control->onUnmount = [&](const std::string&, bool) { return c.dissent; };
        FakeTool tool({});
        EXPECT_EQ(m.ejector(tool.path()).eject(m.drive("sdc", {"A", "B"}), false),
                  EjectResult::failed(c.message));
        EXPECT_EQ(m.unmounted(), std::vector<std::string>{"dm-0"}); // later targets not tried
        // The tool never runs for these refusals.
        EXPECT_TRUE(tool.runs().empty());
    }
}

// An eject refused with EACCES falls back to the tool: power-off for a disk, loop-delete for a
// loop device, and the tool's exit status and output decide the result.
TEST(Ejector, RefusedEjectFallsBackToPowerOffOrLoopDelete) {
    struct Case {
        std::string disk;
        FakeTool::Answer answer;
        std::string run;
        EjectResult expected;
    };
    // A failed run that names no dissenter reports its stderr trimmed of whitespace, so a blank
    // stderr gives an empty message and the whitespace-only stdout is not used.
    const std::vector<Case> cases = {
        {"sdb", {0, "", ""}, "power-off -b /dev/sdb", EjectResult::ejected()},
        {"loop7", {0, "", ""}, "loop-delete -b /dev/loop7", EjectResult::ejected()},
        {"sdb",
         {1, "", "Eject failed: dissented by PID 77 (/usr/bin/x)\n"},
         "power-off -b /dev/sdb",
         EjectResult::busy(77, "/usr/bin/x")},
        {"sdb",
         {1, " \n", "Error powering off drive: not supported\n\n"},
         "power-off -b /dev/sdb",
         EjectResult::failed("Error powering off drive: not supported")},
        {"sdb", {1, " \n", "\t\n"}, "power-off -b /dev/sdb", EjectResult::failed("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run);
        Machine m;
        m.mount({"A", c.disk, c.disk, c.disk});
        m.control->onEject = [](const std::string&) { return Dissent::fromErrno(EACCES); };
        // The verb is the first word of the expected run, so the tool answers only that verb.
        FakeTool tool({{c.run.substr(0, c.run.find(' ')), c.answer}});
        EXPECT_EQ(m.ejector(tool.path()).eject(m.drive(c.disk, {"A"}), false), c.expected);
        EXPECT_EQ(tool.runs(), std::vector<std::string>{c.run});
    }
}

// Every way a drive can be absent gives notMounted, and none of them leads to an unmount.
TEST(Ejector, DriveThatIsNoLongerThereIsNotMounted) {
    Machine m;
    m.mount({"A", "sdb1", "sdb", "sdb"});
    const Drive drive = m.drive("sdb", {"A"});

    // Built without a session, the Ejector reports the drive as not mounted.
    EXPECT_EQ(Ejector(nullptr, m.control).eject(drive, false), EjectResult::notMounted());

    m.unmountAll();
    m.session->removeDisk("sdb");
    EXPECT_EQ(m.ejector().eject(drive, false), EjectResult::notMounted()); // disk gone

    Machine byPath;
    byPath.mount({"A", "sdb1", "sdb", "sdb"});
    // This drive's id is a mount path rather than a disk name.
    const Drive keyedByPath = byPath.drive(mountOf("A"), {"A"});
    byPath.unmountAll();
    EXPECT_EQ(byPath.ejector().eject(keyedByPath, false), EjectResult::notMounted());

    EXPECT_EQ(m.unmounted(), std::vector<std::string>{});
    EXPECT_EQ(byPath.unmounted(), std::vector<std::string>{});
}

// unmountAll leaves the sdb record in place, so the drive is found by its id and ejected with no
// unmount.
TEST(Ejector, UnmountedDriveWhoseDiskIsStillAttachedIsEjectedByItsId) {
    Machine m;
    m.mount({"A", "sdb1", "sdb", "sdb"});
    const Drive drive = m.drive("sdb", {"A"});
    m.unmountAll();
    EXPECT_EQ(m.ejector().physicalDisk(drive), "sdb");
    EXPECT_EQ(m.ejector().eject(drive, false), EjectResult::ejected());
    EXPECT_EQ(m.control->calls().back(), (Call{"eject", "sdb", false}));

    // A device without a medium (an unbound loop device) is as good as gone.
    m.control->withoutMedium.insert("sdb");
    EXPECT_EQ(m.ejector().eject(drive, false), EjectResult::notMounted());

    // Still mounted from that disk at one of the drive's paths, yet the path is not seen:
    // nothing to go by.
    Machine stale;
    stale.mount({"A", "sdb1", "sdb", "sdb"});
    const Drive staleDrive = stale.drive("sdb", {"A"});
    // Clearing existing makes the mount path look absent even though the session still lists it.
    stale.existing.clear();
    EXPECT_EQ(stale.ejector().physicalDisk(staleDrive), std::nullopt);
}

TEST(Ejector, PhysicalDiskFallsBackToTheWholeDisk) {
    Machine m;
    m.mount({"A", "sdb1", "sdb", "sdb"});
    // Re-adding sdb1 without a physical disk leaves only its whole disk, which physicalDisk
    // returns instead.
    m.addDisk("sdb1", "sdb", std::nullopt, mountOf("A")); // no physical disk found
    EXPECT_EQ(m.ejector().physicalDisk(m.drive("sdb", {"A"})), "sdb");
}

TEST(Ejector, ConcurrentEjectsOnOneEjectorDoNotWaitForEachOther) {
    Machine m;
    m.mount({"A", "sdb1", "sdb", "sdb"});
    m.mount({"B", "sdc1", "sdc", "sdc"});
    // Each unmount waits until both are in progress: a shared lock would keep them apart.
    std::mutex mutex;
    std::condition_variable cv;
    int inside = 0;
    bool overlapped = false;
    // Each call waits up to 20 s for the other, and overlapped is set only when both were inside
    // at the same time.
    m.control->onUnmount = [&](const std::string&, bool) -> std::optional<Dissent> {
        std::unique_lock lock(mutex);
        ++inside;
        cv.notify_all();
        if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside == 2; }))
            overlapped = true;
        return std::nullopt;
    };
    Ejector ejector = m.ejector();
    // Both results start as a failure, so a thread that never assigns one fails the check.
    EjectResult a = EjectResult::failed("not run"), b = a;
    std::thread ta([&] { a = ejector.eject(m.drive("sdb", {"A"}), false); });
    std::thread tb([&] { b = ejector.eject(m.drive("sdc", {"B"}), false); });
    ta.join();
    tb.join();
    EXPECT_EQ(a, EjectResult::ejected());
    EXPECT_EQ(b, EjectResult::ejected());
    EXPECT_TRUE(overlapped);
}

// A path from a user names its volume however it is spelled.
TEST(Ejector, MountPathsAreComparedAsPaths) {
    for (const std::string spelled : {"/media/user/Stick/", "/media/user/./Stick",
                                      "/media//user/Stick//", "/media/x/../user/Stick"}) {
        SCOPED_TRACE(spelled);
        Machine m;
        m.mount({"Stick", "sdb1", "sdb", "sdb"});
        // The drive's id and its only volume's path use the odd spelling, and both must still
        // match /media/user/Stick.
        const Drive drive(spelled, {Volume{"Stick", spelled, {}, {}, {}, 0, "", false}});
        EXPECT_EQ(m.ejector().physicalDisk(drive), "sdb");
        EXPECT_EQ(m.ejector().eject(drive, false), EjectResult::ejected());
        // The unmount goes to sdb, the whole disk of sdb1.
        EXPECT_EQ(m.unmounted(), std::vector<std::string>{"sdb"});
    }
}

// A disk the system runs on, or a mount no external drive has, is never unmounted.
TEST(Ejector, RefusesWhatIsNotAnExternalDrive) {
    struct Case {
        const char* what;
        std::function<void(Machine&)> arrange;
    };
    const std::vector<Case> cases = {
        {"the disk carries the root file system",
         [](Machine& m) {
             // mountPointsOf lists every mount point of the disk's volumes, and each case adds one
             // that rules out an external drive.
             m.control->mountPointsOf["sdb"] = {"/media/user/Stick", "/"};
         }},
        {"another volume of the disk is mounted elsewhere",
         [](Machine& m) {
             m.control->mountPointsOf["sdb"] = {"/media/user/Stick", "/boot"};
         }},
        {"a volume of the disk is mounted too deep",
         [](Machine& m) { m.control->mountPointsOf["sdb"] = {"/media/user/Stick/deep/er"}; }},
        {"the disk holds active swap", [](Machine& m) { m.control->swapDisks.insert("sdb"); }},
        {"no block device backs the mount at the path",
         [](Machine& m) { m.session->setWithoutBlockDevice(mountOf("Stick")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m;
        m.mount({"Stick", "sdb1", "sdb", "sdb"});
        const Drive drive = m.drive("sdb", {"Stick"});
        c.arrange(m);
        EXPECT_EQ(m.ejector().eject(drive, false),
                  EjectResult::failed("That isn't an external drive."));
        // Only the flush happens before the refusal; nothing is unmounted or ejected.
        EXPECT_EQ(m.control->calls(), (std::vector<Call>{{"flush", "", false}}));
    }
}

// Drives the desktop mounted for another user are not ejected, nor a disk that carries one.
TEST(Ejector, RefusesAnotherUsersDrive) {
    // The drive is built by hand, so it does not depend on the session's volume list.
    const Drive drive("sdb",
                      {Volume{"Stick", mountOf("Stick"), "sdb1", "sdb", "sdb", 0, "", false}});
    // root, with uid 0, ejects despite bob's mount; a mount under /media or /run/media in a folder
    // named for another user refuses the whole disk, while /media/Other sits directly under /media
    // and belongs to no user.
    struct Case {
        const char* what;
        RemovableMount::User user;
        std::vector<std::string> mountsOfTheDisk;
        EjectResult result;
    } const cases[] = {
        {"the drive is mounted for the user",
         {1000, "user"},
         {mountOf("Stick")},
         EjectResult::ejected()},
        {"root", {0, "root"}, {mountOf("Stick"), "/media/bob/Other"}, EjectResult::ejected()},
        {"the drive is mounted for another user",
         {1001, "bob"},
         {mountOf("Stick")},
         EjectResult::failed(Ejector::anotherUsersDrive)},
        {"another volume of the disk is mounted for another user",
         {1000, "user"},
         {mountOf("Stick"), "/run/media/bob/Other"},
         EjectResult::failed(Ejector::anotherUsersDrive)},
        {"another volume of the disk is mounted for everyone",
         {1000, "user"},
         {mountOf("Stick"), "/media/Other"},
         EjectResult::ejected()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m;
        m.mount({"Stick", "sdb1", "sdb", "sdb"});
        m.session->setUser(c.user);
        m.control->mountPointsOf["sdb"] = c.mountsOfTheDisk;
        EXPECT_EQ(m.ejector().eject(drive, false), c.result);
        // Calls are checked only for refusals, which must stop right after the flush.
        if (c.result.asFailed()) {
            EXPECT_EQ(m.control->calls(), (std::vector<Call>{{"flush", "", false}}));
        }
    }
}

// A drive whose only volume path is a folder inside a mount is refused after the flush, before any
// unmount.
TEST(Ejector, FolderOnAMountedDriveIsNotTheDrive) {
    Machine m;
    m.mount({"Stick", "sdb1", "sdb", "sdb"});
    const Drive folder("/media/user/Stick/Photos", {[] {
                           Volume v;
                           v.name = "Photos";
                           v.mountPath = "/media/user/Stick/Photos";
                           return v;
                       }()});
    EXPECT_EQ(m.ejector().eject(folder, false), EjectResult::failed("That isn't a mounted drive."));
    EXPECT_EQ(m.control->calls(), (std::vector<Call>{{"flush", "", false}}));
}

// The first match in the text wins; the PID must be from 0 to 2147483647, and a path is read only
// from parentheses right after one space and on the same line, otherwise the PID comes without a
// path.
TEST(Ejector, ParseDissenter) {
    using D = Ejector::Dissenter;
    struct Case {
        std::string text;
        std::optional<D> expected;
    };
    const std::vector<Case> cases = {
        {"failed: dissented by PID 512 (/Volumes/My Disk/app)", D{512, "/Volumes/My Disk/app"}},
        {"dissented by PID 512\n", D{512, std::nullopt}},
        {"dissented by PID 9 ()", D{9, ""}},
        {"dissented by PID 9 (/a\nb)", D{9, std::nullopt}}, // a path never spans lines
        {"dissented by PID 9(/a)", D{9, std::nullopt}},
        {"dissented by PID 3 (/x) then dissented by PID 4", D{3, "/x"}},
        {"dissented by PID 2147483647", D{2147483647, std::nullopt}},
        {"dissented by PID 2147483648", std::nullopt},
        {"dissented by PID -5", std::nullopt},
        {"dissented by PID ", std::nullopt},
        {"target is busy", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ejector::parseDissenter(c.text), c.expected) << c.text;
}

// Accepted: sd, vd and xvd letter names, sr0, numbered loops, nvme0n1 and mmcblk0; refused: their
// partitions, dm-0, md0, disk2, a path, the empty string, sdA and a bare loop.
TEST(Ejector, WholeDiskNames) {
    for (const char* name :
         {"sda", "sdab", "vdb", "xvda", "sr0", "loop0", "loop12", "nvme0n1", "mmcblk0"})
        EXPECT_TRUE(Ejector::isWholeDiskName(name)) << name;
    for (const char* name : {"sda1", "nvme0n1p1", "mmcblk0p1", "loop0p1", "dm-0", "md0", "disk2",
                             "/media/x", "", "sdA", "loop"})
        EXPECT_FALSE(Ejector::isWholeDiskName(name)) << name;
}

// notMounted counts as a success like ejected but is not equal to it; busy results differ by PID
// and path and never equal failed, and description adds fields in parentheses only when some are
// set.
TEST(EjectResult, EqualityAndDescription) {
    EXPECT_EQ(EjectResult::busy(1, "/p"), EjectResult::busy(1, "/p"));
    EXPECT_NE(EjectResult::busy(1, "/p"), EjectResult::busy(1));
    EXPECT_NE(EjectResult::busy(), EjectResult::failed(""));
    EXPECT_NE(EjectResult::ejected(), EjectResult::notMounted());
    EXPECT_TRUE(EjectResult::notMounted().isSuccess());
    EXPECT_FALSE(EjectResult::busy().isSuccess());

    EXPECT_EQ(EjectResult::busy(512, "/a b").description(),
              "busy(dissenter: 512, dissenterPath: /a b)");
    EXPECT_EQ(EjectResult::busy().description(), "busy");
    EXPECT_EQ(EjectResult::failed("no").description(), "failed(no)");
    EXPECT_EQ(EjectResult::notMounted().description(), "notMounted");
    EXPECT_STREQ(EjectResult::ejected().caseName(), "ejected");
}

} // namespace
} // namespace quorvel
