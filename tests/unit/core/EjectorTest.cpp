/*
 * Tests Ejector against fakes of the disk session, the kernel-facing disk control and udisks,
 * checking both the result it returns and the exact log of calls it makes on each fake. Machine
 * builds each scenario: mount() registers a volume with its device, whole and physical disks and
 * marks its mount path as existing, drive() turns volume names into a Drive, and ejector() wires
 * the three fakes together. Each test then sets hooks on the fakes (onUnmount, onEject, onReach,
 * onFlush and the udisks answers) to refuse, defer or report holds. The flow being pinned down is:
 * look for holds, flush, make read-only when forced, unmount each target, then release the disk. A
 * kernel EPERM hands the work to udisks, and a confirming check decides whether the disk is really
 * gone.
 */
#include "Core/Ejector.h"

#include "tests/support/FakeDiskControl.h"
#include "tests/support/FakeDiskSession.h"
#include "tests/support/FakeUdisks.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace quorvel {
namespace {

using Call = FakeDiskControl::Call;
} // namespace

// gtest prints a failing value through a PrintTo overload it finds by argument-dependent lookup.
// This overload is declared in quorvel rather than in the unnamed namespace, and it adds each note
// after " # " so that a mismatch shows the notes as well as the case.
void PrintTo(const EjectResult& result, std::ostream* out) {
    *out << result.description();
    // Notes are printed in the order notes() returns them, which is the order several tests
    // compare against.
    for (const auto& note : result.notes())
        *out << " # " << note;
}

namespace {

using UdisksCall = FakeUdisks::Call;

// Describes one volume to mount: its name, the device it sits on, and that device's whole disk and
// physical disk. For example, {"A", "dm-1", "dm-1", "sdc"} is a mapped device that is its own
// whole disk, backed by physical disk sdc.
struct VolumeSpec {
    std::string name, device, whole, physical;
};

// Every test volume mounts under one root, so "Stick" gives "/media/user/Stick". Expected messages
// and notes spell their paths out from this same root.
std::string mountOf(const std::string& name) {
    return "/media/user/" + name;
}

// A session holding mounted volumes; every mount path counts as existing while mounted.
struct Machine {
    // The fakes are shared pointers because Ejector takes shared ownership of them, while the test
    // keeps its own handles to set hooks and read call logs.
    std::shared_ptr<FakeDiskSession> session = std::make_shared<FakeDiskSession>();
    std::shared_ptr<FakeDiskControl> control = std::make_shared<FakeDiskControl>();
    std::shared_ptr<FakeUdisks> udisks = std::make_shared<FakeUdisks>();
    // These are the paths that the ejector's pathExists hook reports as present. mount() adds to
    // the set and unmountAll() clears it, and one test clears it directly to make a still-mounted
    // path look unseen.
    std::set<std::string> existing;

    // Registers a disk under its name in the session. Only a disk that carries a mount gets a
    // volumePath; whole and physical disks added by mount() have none.
    void addDisk(const std::string& name, std::optional<std::string> whole = std::nullopt,
                 std::optional<std::string> physical = std::nullopt,
                 std::optional<std::string> mountPath = std::nullopt) {
        FakeDiskSession::Disk disk;
        disk.description.mediaBSDName = name;
        disk.description.volumePath = mountPath;
        disk.whole = whole;
        disk.physical = physical;
        session->addDisk(name, disk);
    }
    // The volume's mount path is registered with its device, and the device's disk entry points at
    // that same path. This is how the ejector can trace a mount back to its whole and physical
    // disks.
    void mount(const VolumeSpec& v) {
        VolumeResources r;
        r.name = v.name;
        r.isLocal = true;
        r.isRootFileSystem = false;
        r.isInternal = false;
        session->addVolume(mountOf(v.name), r, v.device);
        // The device is added with its whole and physical disks, so the ejector can climb from a
        // partition or mapping to the disk it must unmount and release.
        addDisk(v.device, v.whole, v.physical, mountOf(v.name));
        existing.insert(mountOf(v.name));
        // Adds the whole and physical disks unless they are the device itself. For {"B", "sdc1",
        // "sdc", "sdc"}, sdc is added twice with the same description. For {"Stick", "sdd", "sdd",
        // "sdd"}, nothing more is added.
        for (const auto& d : {v.whole, v.physical})
            if (d != v.device)
                addDisk(d, std::nullopt, v.physical);
    }
    // Removes every volume but leaves the disks registered. A Drive built earlier then describes a
    // disk that is still attached but no longer mounted, which several tests use.
    void unmountAll() {
        for (const auto& path : session->mountedVolumePaths())
            session->removeVolume(path);
        existing.clear();
    }
    // Keeps the mounted volumes whose names are listed, in the order Volume::mounted yields them
    // and not the order of names. Volumes on other drives are left out.
    Drive drive(const std::string& id, const std::vector<std::string>& names) const {
        std::vector<Volume> volumes;
        for (const auto& v : Volume::mounted(*session))
            if (std::find(names.begin(), names.end(), v.name) != names.end())
                volumes.push_back(v);
        // Each fabricated volume carries only a name and its mount path. Its other fields stay
        // empty, so the ejector has to find the disk from the id or the path alone.
        if (volumes.empty()) // already unmounted: a drive as the caller last saw it
            for (const auto& n : names)
                volumes.push_back(Volume{n, mountOf(n), {}, {}, {}, 0, "", false});
        return Drive(id, volumes);
    }
    // The pathExists hook captures this, so the Machine must outlive the returned Ejector and must
    // not be copied or moved while it is in use. detachWait is zero so that tests never wait for a
    // deferred detach.
    Ejector ejector(Ejector::Prompt prompt = Ejector::Prompt::never) {
        return Ejector(
            session, control, udisks,
            {.prompt = prompt, .detachWait = 0, .pathExists = [this](const std::string& p) {
                 return existing.count(p) > 0;
             }});
    }
    // Lists the disks of the kernel unmount calls only, in call order. Unmounts done through
    // udisks appear in the udisks log instead.
    std::vector<std::string> unmounted() const {
        std::vector<std::string> out;
        for (const auto& c : control->calls())
            if (c.op == "unmount")
                out.push_back(c.disk);
        return out;
    }
};

// For each layout, and both without and with force, checks the full kernel call sequence of a
// successful eject: flush, readOnly only when forced, one unmount per target carrying the force
// flag, then one eject of the drive.
TEST(Ejector, UnmountsEveryWholeDiskThenEjectsThePhysicalDiskOnce) {
    struct Case {
        const char* what;
        std::vector<VolumeSpec> volumes;
        std::string drive;
        std::vector<std::string> targets;
    };
    // In the mapped case, sdc1 is represented by its whole disk sdc, and sdc comes after dm-1 and
    // dm-0. Two partitions of sdb likewise give the single target sdb.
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
        // A fresh Machine per run keeps the call log of the unforced run out of the forced one.
        for (const bool force : {false, true}) {
            Machine m;
            for (const auto& v : c.volumes)
                m.mount(v);
            // The extra volume on sde checks that neither drive() nor the ejector reaches beyond
            // the named drive. The expected log contains no sde call.
            m.mount({"Other", "sde1", "sde", "sde"}); // another drive is never touched
            std::vector<std::string> names;
            for (const auto& v : c.volumes)
                names.push_back(v.name);

            // EjectResult equality is used here, so an ejected result that carried a dissenter
            // would not match.
            EXPECT_EQ(m.ejector().eject(m.drive(c.drive, names), force), EjectResult::ejected());

            // Only this drive's file systems are flushed; a forced eject makes them read-only
            // before it detaches them.
            std::vector<Call> expected = {{"flush", c.drive, false}};
            // readOnly is logged with the drive id rather than a target, and it always comes
            // before the first unmount.
            if (force)
                expected.push_back({"readOnly", c.drive, false});
            // The force flag of the eject reaches every unmount call. Flush, readOnly and eject
            // are logged with false.
            for (const auto& t : c.targets)
                expected.push_back({"unmount", t, force});
            expected.push_back({"eject", c.drive, false});
            // Comparing the whole log also proves that no other call (for example an extra eject)
            // was made.
            EXPECT_EQ(m.control->calls(), expected);
        }
    }
}

// Any kernel unmount refusal other than EPERM ends the eject with that refusal mapped to a result.
// EBUSY becomes busy(), and other errnos become failed() with the system's message text.
TEST(Ejector, KernelRefusalsOtherThanNotPermittedAreTheAnswer) {
    struct Case {
        std::error_code dissent;
        EjectResult expected;
    };
    // Each error code is mapped to the result it must produce, for example EIO to
    // failed("Input/output error").
    const std::vector<Case> cases = {
        {systemError(EBUSY), EjectResult::busy()},
        {systemError(EINVAL), EjectResult::failed("Invalid argument")},
        {systemError(EIO), EjectResult::failed("Input/output error")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.description());
        // dm-0 and sdc1 are both on physical disk sdc. The dm-0 mapping sorts first as a target,
        // so it is the one that meets the refusal.
        Machine m;
        m.mount({"A", "dm-0", "dm-0", "sdc"});
        m.mount({"B", "sdc1", "sdc", "sdc"});
        // Tells the fake control which file systems are mounted from sdc. This list is what would
        // be handed to udisks on EPERM.
        m.control->mounted["sdc"] = {"dm-0", "sdc1"};
        // Every kernel unmount answers with the case's error, so only the first attempt is ever
        // reached.
        m.control->onUnmount = [&](const std::string&, bool) { return c.dissent; };
        // Only value() is compared, so the expected busy() carries no dissenter to match against.
        EXPECT_EQ(m.ejector().eject(m.drive("sdc", {"A", "B"}), false).value(), c.expected.value());
        EXPECT_EQ(m.unmounted(), std::vector<std::string>{"dm-0"}); // later targets not tried
        // No refusal other than EPERM reaches udisks.
        EXPECT_TRUE(m.udisks->calls().empty());
    }
}

// The kernel lets only an administrator unmount: udisks unmounts each file system of the disk
// for the user, then the disk goes.
TEST(Ejector, NotPermittedHandsEachMountedFileSystemToUdisks) {
    // Run with and without force: the force flag must travel into each udisks unmount request.
    for (const bool force : {false, true}) {
        Machine m;
        m.mount({"A", "dm-0", "dm-0", "sdc"});
        m.mount({"B", "sdc1", "sdc", "sdc"});
        m.control->mounted["sdc"] = {"dm-0", "sdc1"};
        // Kernel unmount is refused as not permitted, which sends every mounted file system of the
        // disk to udisks.
        m.control->onUnmount = [](const std::string&, bool) { return systemError(EPERM); };
        // A not-permitted readOnly does not stop a forced eject, unlike the busy readOnly in
        // ForceIsRefusedWhileSomethingWrites.
        m.control->onMakeReadOnly = [](const std::string&) { return systemError(EPERM); };

        EXPECT_EQ(m.ejector().eject(m.drive("sdc", {"A", "B"}), force), EjectResult::ejected());
        // The kernel is asked once, for dm-0. After EPERM, no further kernel unmount is tried.
        EXPECT_EQ(m.unmounted(), std::vector<std::string>{"dm-0"});
        // With the file systems unmounted by udisks, the release is still asked of the kernel
        // first. The default fake accepts it.
        EXPECT_EQ(m.control->calls().back(), (Call{"eject", "sdc", false}));
        // udisks unmounts follow control->mounted in order. The last field is false because the
        // default Prompt::never forbids a password prompt.
        EXPECT_EQ(m.udisks->calls(), (std::vector<UdisksCall>{{"unmount", "dm-0", force, false},
                                                              {"unmount", "sdc1", force, false}}));
    }
}

// What the answers of udisks mean, for each of its requests.
TEST(Ejector, UdisksAnswersMapToResults) {
    using Request = Ejector::Request;
    // This is the answer whenever the bus reports that udisks is not there, whatever the request
    // was.
    const std::string notRunning = "You can't eject \u201cA\u201d yourself, and udisks, the system "
                                   "service that ejects drives for you, isn't running.";
    // A NotAuthorized family answer gets a refusal sentence specific to the request that was
    // refused.
    const std::map<Request, std::string> notAllowed = {
        {Request::unmount, "You aren't allowed to eject \u201cA\u201d: it was mounted by another "
                           "user or by the system."},
        {Request::deleteLoop, "You aren't allowed to eject \u201cA\u201d: its disk image was "
                              "attached by another user or by the system."},
        {Request::powerOff, "You aren't allowed to eject \u201cA\u201d: the system doesn't let "
                            "you power off this disk."},
    };
    struct Case {
        std::string name, message;
        // The three kinds of expected outcome are: nullopt means busy(), "!" means the request's
        // own entry in notAllowed, and any other text is the literal failure message. With
        // UnknownMethod and an empty message, for example, the failure text falls back to the
        // error name.
        std::optional<std::string> failure; // absent: busy; "!" : the request's refusal
    };
    const std::vector<Case> cases = {
        {"org.freedesktop.UDisks2.Error.DeviceBusy", "target is busy", std::nullopt},
        {"org.freedesktop.UDisks2.Error.NotAuthorized", "Not authorized", "!"},
        {"org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain", "Not authorized", "!"},
        {"org.freedesktop.UDisks2.Error.NotAuthorizedDismissed", "Dismissed", "!"},
        {"org.freedesktop.DBus.Error.ServiceUnknown", "not provided", notRunning},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", "no owner", notRunning},
        {"org.freedesktop.DBus.Error.NoServer", "no bus", notRunning},
        {"org.freedesktop.DBus.Error.Spawn.ChildExited", "exited", notRunning},
        {"org.freedesktop.UDisks2.Error.Failed", "Error unmounting: no such thing",
         "Error unmounting: no such thing"},
        {"org.freedesktop.DBus.Error.UnknownMethod", "",
         "org.freedesktop.DBus.Error.UnknownMethod"},
    };
    // Each answer is checked for each of the three requests, both by a full eject and by calling
    // resultOf directly.
    for (const Request request : {Request::unmount, Request::deleteLoop, Request::powerOff}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Through the whole eject, against the fake: the kernel refuses the user, udisks
            // answers.
            const std::string disk = request == Request::deleteLoop ? "loop7" : "sdb";
            Machine m;
            m.mount({"A", disk, disk, disk});
            m.control->mounted[disk] = {disk};
            // Builds a udisks error reply from a D-Bus error name and message.
            const Result<> reply = Udisks::failure(c.name, c.message);
            // Only the unmount case has the kernel refuse the unmount. Otherwise the kernel
            // unmounts, and udisks is reached only at the release.
            if (request == Request::unmount)
                m.control->onUnmount = [](const std::string&, bool) { return systemError(EPERM); };
            // The kernel always refuses the release with EACCES, which hands it to udisks as
            // powerOff or deleteLoop.
            m.control->onEject = [](const std::string&) { return systemError(EACCES); };
            m.udisks->onUnmount = [&](const std::string&, bool) {
                // udisks lets the unmount through unless the unmount itself is the request under
                // test. That way the reply lands on the intended request.
                return request == Request::unmount ? reply : Result<>::done();
            };
            m.udisks->onDeleteLoop = [&](const std::string&) { return reply; };
            m.udisks->onPowerOff = [&](const std::string&) { return reply; };

            // Builds the expected result. For example, NotAuthorizedDismissed on deleteLoop gives
            // the deleteLoop entry of notAllowed, and DeviceBusy on any request gives busy().
            const EjectResult expected =
                !c.failure
                    ? EjectResult::busy()
                    : EjectResult::failed(*c.failure == "!" ? notAllowed.at(request) : *c.failure);
            // Only value() is compared, so a busy result that names a dissenter is not checked
            // further here.
            EXPECT_EQ(m.ejector().eject(m.drive(disk, {"A"}), false).value(), expected.value());
            // resultOf maps the same reply without running an eject, and it must agree with what
            // the full eject returned. The name passed is already quoted.
            EXPECT_EQ(Ejector::resultOf(reply, request, "\u201cA\u201d"), expected);
            // A refusal ends the eject: nothing after it is asked.
            EXPECT_EQ(m.udisks->calls().back().op, request == Request::unmount    ? "unmount"
                                                   : request == Request::powerOff ? "powerOff"
                                                                                  : "deleteLoop");
        }
    }
    // A successful reply maps to no result, meaning the eject continues to its next step.
    EXPECT_EQ(Ejector::resultOf(Result<>::done(), Request::unmount, "\u201cA\u201d"), std::nullopt);
    // An errno from the bus is no answer of udisks, whatever its number (EPERM is 1, as busy is).
    EXPECT_EQ(Ejector::resultOf(Result<>(systemError(EPERM)), Request::unmount, "\u201cA\u201d"),
              EjectResult::failed("Operation not permitted"));
}

// After the kernel refuses the release, the kind of disk picks the udisks request: sdb and nvme0n1
// are powered off, loop7 is deleted and sr0 has its medium ejected. When udisks is unreachable,
// the kernel's refusal or the not-running message is the answer.
TEST(Ejector, RefusedEjectGoesToUdisksByKindOfDisk) {
    struct Case {
        std::string disk;
        std::error_code refusal;
        Result<> reply;
        std::string op;
        EjectResult expected;
    };
    // A reply saying there is no bus, so udisks cannot be reached.
    const Result<> noBus = Udisks::failure("org.freedesktop.DBus.Error.NoServer", "no bus");
    // Even ENOTSUP is passed to udisks, as the powerOff call logged for nvme0n1 shows. The kernel
    // text is used only once udisks is unreachable.
    const std::vector<Case> cases = {
        {"sdb", systemError(EACCES), Result<>::done(), "powerOff", EjectResult::ejected()},
        {"loop7", systemError(EACCES), Result<>::done(), "deleteLoop", EjectResult::ejected()},
        {"sr0", systemError(EPERM), Result<>::done(), "ejectMedium", EjectResult::ejected()},
        {"sr0", systemError(EACCES),
         Udisks::failure("org.freedesktop.UDisks2.Error.NotAuthorized", "no"), "ejectMedium",
         EjectResult::failed("You aren't allowed to eject \u201cA\u201d: the system doesn't let "
                             "you open this drive.")},
        // Without udisks, a refusal that is not about the user's rights keeps the kernel's text.
        {"nvme0n1", systemError(ENOTSUP), noBus, "powerOff",
         EjectResult::failed("Operation not supported")},
        {"sdb", systemError(EPERM), noBus, "powerOff",
         EjectResult::failed("You can't eject \u201cA\u201d yourself, and udisks, the system "
                             "service that ejects drives for you, isn't running.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disk + " " + c.op);
        Machine m;
        m.mount({"A", c.disk, c.disk, c.disk});
        m.control->onEject = [&](const std::string&) { return c.refusal; };
        // What udisks takes off the machine is gone.
        const auto answer = [&](const std::string& disk) {
            if (c.reply.ok())
                m.control->withoutMedium.insert(disk);
            return c.reply;
        };
        m.udisks->onPowerOff = answer;
        m.udisks->onDeleteLoop = answer;
        m.udisks->onEjectMedium = answer;
        // The case's refusal is returned for every kernel release of the disk.
        EXPECT_EQ(m.ejector().eject(m.drive(c.disk, {"A"}), false), c.expected);
        // Exactly one udisks call is expected: there is no unmount, because the kernel's unmount
        // succeeded, and the request matches the kind of disk.
        EXPECT_EQ(m.udisks->calls(), (std::vector<UdisksCall>{{c.op, c.disk, false, false}}));
    }
}

// The system may ask for a password only where the user asked for this one drive.
TEST(Ejector, PasswordPromptOnlyWhenAllowedAndNeverUnattended) {
    // Each case pairs the prompt setting and whether the eject runs unattended with whether udisks
    // may ask for a password.
    struct Case {
        Ejector::Prompt prompt;
        bool unattended;
        bool mayPrompt;
    };
    // Only Prompt::allowed with an attended eject lets udisks prompt. An unattended eject turns
    // prompting off even when it is allowed.
    for (const auto& c : std::vector<Case>{{Ejector::Prompt::never, false, false},
                                           {Ejector::Prompt::allowed, false, true},
                                           {Ejector::Prompt::allowed, true, false}}) {
        Machine m;
        m.mount({"A", "sdb1", "sdb", "sdb"});
        m.control->mounted["sdb"] = {"sdb1"};
        // Both kernel steps are refused, so the unmount and the release both go through udisks and
        // both carry the prompt flag.
        m.control->onUnmount = [](const std::string&, bool) { return systemError(EPERM); };
        m.control->onEject = [](const std::string&) { return systemError(EACCES); };
        m.udisks->onPowerOff = [&](const std::string& disk) {
            m.control->withoutMedium.insert(disk);
            return Result<>::done();
        };
        Ejector ejector = m.ejector(c.prompt);
        const Drive drive = m.drive("sdb", {"A"});
        // ejectUnattended takes no force argument. Both paths must still end in ejected.
        EXPECT_EQ(c.unattended ? ejector.ejectUnattended(drive) : ejector.eject(drive, false),
                  EjectResult::ejected());
        // The last field of each udisks call is whether it may prompt. It must be the same for the
        // unmount and for the power-off.
        EXPECT_EQ(m.udisks->calls(),
                  (std::vector<UdisksCall>{{"unmount", "sdb1", false, c.mayPrompt},
                                           {"powerOff", "sdb", false, c.mayPrompt}}));
    }
}

// A forced eject says "ejected" only once nothing can reach the medium any more.
TEST(Ejector, ForceEndsOnlyWhenTheDiskIsReallyGone) {
    // The failure message is held + the list of users + ending + a closing clause. The closing
    // clause is singular for one user or none and plural for more than one.
    const std::string held = "\u201cA\u201d is still in use by ";
    const std::string ending = ": the system keeps it attached until ";
    struct Case {
        const char* what;
        bool detached;
        std::vector<DiskUser> users;
        EjectResult expected;
    };
    // The list of holders names at most three: two are joined by "and", and five become three
    // names and "and 2 more". An empty list becomes "a program".
    const std::vector<Case> cases = {
        {"detached", true, {}, EjectResult::ejected()},
        {"held by one",
         false,
         {{42, "bash"}},
         EjectResult::failed(held + "bash (pid 42)" + ending +
                             "that program lets go. It isn't safe to unplug yet.")},
        {"held by two",
         false,
         {{42, "bash"}, {43, "cat"}},
         EjectResult::failed(held + "bash (pid 42) and cat (pid 43)" + ending +
                             "those programs let go. It isn't safe to unplug yet.")},
        {"held by five",
         false,
         {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}},
         EjectResult::failed(held + "a (pid 1), b (pid 2), c (pid 3) and 2 more" + ending +
                             "those programs let go. It isn't safe to unplug yet.")},
        {"held by what the user cannot see",
         false,
         {},
         EjectResult::failed(held + "a program" + ending +
                             "that program lets go. It isn't safe to unplug yet.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case runs once with the kernel doing the release and once with udisks doing it, and
        // the force outcome must match.
        for (const bool throughUdisks : {false, true}) {
            Machine m;
            m.mount({"A", "loop3", "loop3", "loop3"});
            m.control->mounted["loop3"] = {"loop3"};
            // Links loop3 to a file system key that the users lookup below is keyed by. The
            // ejector finds the programs still using the detached file system through this key.
            m.control->fileSystemsOf["loop3"] = {0x700};
            m.control->usersOfFileSystem[0x700] = c.users;
            // The kernel defers the detach while the detached mount is in use.
            m.control->onEject = [&](const std::string& disk) -> std::error_code {
                if (throughUdisks)
                    return systemError(EACCES);
                if (c.detached)
                    m.control->withoutMedium.insert(disk);
                return {};
            };
            m.udisks->onDeleteLoop = [&](const std::string& disk) {
                if (c.detached)
                    m.control->withoutMedium.insert(disk);
                return Result<>::done();
            };
            // Both kernel steps are refused as not permitted, so the forced unmount and the loop
            // deletion go through udisks.
            if (throughUdisks) {
                m.control->onMakeReadOnly = [](const std::string&) { return systemError(EPERM); };
                m.control->onUnmount = [](const std::string&, bool) { return systemError(EPERM); };
            }
            const EjectResult result = m.ejector().eject(m.drive("loop3", {"A"}), true);
            EXPECT_EQ(result.value(), c.expected.value());
            // Nobody this user can see: the answer says what such a holder can be.
            if (c.users.empty() && !c.detached) {
                // With nobody visible, the result still carries exactly one hold sentence
                // describing what such a holder can be.
                EXPECT_EQ(result.holds.size(), 1u);
            }
            if (throughUdisks) {
                // The unmount requested through udisks keeps force set, while the loop deletion is
                // logged with force false.
                EXPECT_EQ(m.udisks->calls(),
                          (std::vector<UdisksCall>{{"unmount", "loop3", true, false},
                                                   {"deleteLoop", "loop3", false, false}}));
            }
        }
    }
}

// Something writes: the file system cannot turn read-only, and nothing is forced.
TEST(Ejector, ForceIsRefusedWhileSomethingWrites) {
    Machine m;
    m.mount({"A", "sdb1", "sdb", "sdb"});
    // A busy readOnly means a writer still has files open. A forced eject then stops with busy().
    m.control->onMakeReadOnly = [](const std::string&) { return systemError(EBUSY); };
    EXPECT_EQ(m.ejector().eject(m.drive("sdb", {"A"}), true), EjectResult::busy());
    // The log ends at readOnly: nothing is unmounted or released.
    EXPECT_EQ(m.control->calls(),
              (std::vector<Call>{{"flush", "sdb", false}, {"readOnly", "sdb", false}}));
    EXPECT_TRUE(m.udisks->calls().empty());
}

// Each of three situations gives notMounted() without any unmount: no session, a disk that has
// left the session, and an unmounted drive keyed by its mount path.
TEST(Ejector, DriveThatIsNoLongerThereIsNotMounted) {
    Machine m;
    m.mount({"A", "sdb1", "sdb", "sdb"});
    const Drive drive = m.drive("sdb", {"A"});

    // An Ejector built without a session and with default options can resolve nothing, so even a
    // mounted drive reads as not mounted.
    EXPECT_EQ(Ejector(nullptr, m.control, m.udisks).eject(drive, false), EjectResult::notMounted());

    m.unmountAll();
    m.session->removeDisk("sdb");
    // The drive's id still names sdb, but the disk is no longer in the session, so there is
    // nothing to eject.
    EXPECT_EQ(m.ejector().eject(drive, false), EjectResult::notMounted()); // disk gone

    Machine byPath;
    byPath.mount({"A", "sdb1", "sdb", "sdb"});
    // A drive keyed by its mount path cannot be traced once that path is unmounted.
    const Drive keyedByPath = byPath.drive(mountOf("A"), {"A"});
    byPath.unmountAll();
    EXPECT_EQ(byPath.ejector().eject(keyedByPath, false), EjectResult::notMounted());

    EXPECT_EQ(m.unmounted(), std::vector<std::string>{});
    EXPECT_EQ(byPath.unmounted(), std::vector<std::string>{});
}

// After unmountAll the disk stays in the session, so the drive's id still resolves to sdb and the
// release goes ahead with no unmount before it.
TEST(Ejector, UnmountedDriveWhoseDiskIsStillAttachedIsEjectedByItsId) {
    Machine m;
    m.mount({"A", "sdb1", "sdb", "sdb"});
    const Drive drive = m.drive("sdb", {"A"});
    m.unmountAll();
    // physicalDisk resolves the drive to the disk that the release will be asked of.
    EXPECT_EQ(m.ejector().physicalDisk(drive), "sdb");
    EXPECT_EQ(m.ejector().eject(drive, false), EjectResult::ejected());
    EXPECT_EQ(m.control->calls().back(), (Call{"eject", "sdb", false}));

    // A device without a medium (an unbound loop device) is as good as gone.
    m.control->withoutMedium.insert("sdb");
    // Once the fake reports sdb as having no medium, the same drive answers notMounted instead of
    // being ejected again.
    EXPECT_EQ(m.ejector().eject(drive, false), EjectResult::notMounted());

    // Still mounted from that disk at one of the drive's paths, yet the path is not seen:
    // nothing to go by.
    Machine stale;
    stale.mount({"A", "sdb1", "sdb", "sdb"});
    const Drive staleDrive = stale.drive("sdb", {"A"});
    // The session still mounts A from sdb, but pathExists now denies the path, so the mount cannot
    // be tied to the drive.
    stale.existing.clear();
    EXPECT_EQ(stale.ejector().physicalDisk(staleDrive), std::nullopt);
}

// Re-registering sdb1 without a physical disk leaves only its whole disk to go by, and
// physicalDisk then answers sdb.
TEST(Ejector, PhysicalDiskFallsBackToTheWholeDisk) {
    Machine m;
    m.mount({"A", "sdb1", "sdb", "sdb"});
    m.addDisk("sdb1", "sdb", std::nullopt, mountOf("A")); // no physical disk found
    EXPECT_EQ(m.ejector().physicalDisk(m.drive("sdb", {"A"})), "sdb");
}

// Two ejects of different drives run on one Ejector at the same time. Each unmount waits until
// both are inside it, which only happens if the ejects are not serialised against each other.
TEST(Ejector, ConcurrentEjectsOnOneEjectorDoNotWaitForEachOther) {
    Machine m;
    m.mount({"A", "sdb1", "sdb", "sdb"});
    m.mount({"B", "sdc1", "sdc", "sdc"});
    // Each unmount waits until both are in progress: a shared lock would keep them apart.
    std::mutex mutex;
    // The mutex guards inside, and the condition variable wakes the first unmount when the second
    // arrives.
    std::condition_variable cv;
    int inside = 0;
    bool overlapped = false;
    m.control->onUnmount = [&](const std::string&, bool) -> std::error_code {
        std::unique_lock lock(mutex);
        ++inside;
        cv.notify_all();
        // If the ejects were serialised, the first waiter would time out after 20 seconds and
        // leave overlapped false. The later one would still see inside == 2 once it got in.
        if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside == 2; }))
            overlapped = true;
        // Both unmounts succeed once they have overlapped, so both ejects should end in ejected.
        return {};
    };
    Ejector ejector = m.ejector();
    // The placeholder failure shows which thread never wrote its result.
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
    // The four spellings use a trailing slash, a "." part, doubled slashes and a ".." part. Each
    // names /media/user/Stick once normalised.
    for (const std::string spelled : {"/media/user/Stick/", "/media/user/./Stick",
                                      "/media//user/Stick//", "/media/x/../user/Stick"}) {
        SCOPED_TRACE(spelled);
        Machine m;
        m.mount({"Stick", "sdb1", "sdb", "sdb"});
        // The drive is built by hand with the spelled path as both its id and its mount path, so
        // only path comparison can match it to the mounted volume.
        const Drive drive(spelled, {Volume{"Stick", spelled, {}, {}, {}, 0, "", false}});
        EXPECT_EQ(m.ejector().physicalDisk(drive), "sdb");
        EXPECT_EQ(m.ejector().eject(drive, false), EjectResult::ejected());
        // The unmount target is the whole disk sdb, not the partition sdb1, as in the partition
        // cases of the first test.
        EXPECT_EQ(m.unmounted(), std::vector<std::string>{"sdb"});
    }
}

// A disk the system runs on, or a mount no external drive has, is never unmounted.
TEST(Ejector, RefusesWhatIsNotAnExternalDrive) {
    // Each case rearranges the machine after the drive is built. The eject must then refuse it as
    // no external drive before any call to the fake control.
    struct Case {
        const char* what;
        std::function<void(Machine&)> arrange;
    };
    const std::vector<Case> cases = {
        {"the disk carries the root file system",
         [](Machine& m) {
             // Listing "/" among the disk's mount points makes it a disk the system runs on.
             m.control->mountPointsOf["sdb"] = {"/media/user/Stick", "/"};
         }},
        {"another volume of the disk is mounted elsewhere",
         [](Machine& m) {
             // A mount point outside the removable roots such as /boot makes the disk count as not
             // external. This differs from /srv/x in HoldsBeyondTheMountsStopTheEjectAndAreNamed,
             // where the hold itself is listed.
             m.control->mountPointsOf["sdb"] = {"/media/user/Stick", "/boot"};
         }},
        {"a volume of the disk is mounted too deep",
         [](Machine& m) { m.control->mountPointsOf["sdb"] = {"/media/user/Stick/deep/er"}; }},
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
        EXPECT_TRUE(m.control->calls().empty());
    }
}

// Drives the desktop mounted for another user are not ejected, nor a disk that carries one.
TEST(Ejector, RefusesAnotherUsersDrive) {
    // The drive is built directly, with its device, whole and physical disk given as sdb1, sdb and
    // sdb.
    const Drive drive("sdb",
                      {Volume{"Stick", mountOf("Stick"), "sdb1", "sdb", "sdb", 0, "", false}});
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
         EjectResult::failed(Ejector::anotherUsersDrive("\u201cStick\u201d"))},
        {"another volume of the disk is mounted for another user",
         {1000, "user"},
         {mountOf("Stick"), "/run/media/bob/Other"},
         EjectResult::failed(Ejector::diskOfAnotherUser("\u201cStick\u201d"))},
        {"another volume of the disk is mounted for everyone",
         {1000, "user"},
         {mountOf("Stick"), "/media/Other"},
         EjectResult::ejected()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m;
        m.mount({"Stick", "sdb1", "sdb", "sdb"});
        // Sets which user the session runs as. Mount points under /media/<user>/ or
        // /run/media/<user>/ are compared with it.
        m.session->setUser(c.user);
        m.control->mountPointsOf["sdb"] = c.mountsOfTheDisk;
        EXPECT_EQ(m.ejector().eject(drive, false), c.result);
        if (c.result.asFailed()) {
            // A refusal comes before the flush, so the call log stays empty.
            EXPECT_TRUE(m.control->calls().empty()); // not even flushed
        }
    }
}

TEST(Ejector, FolderOnAMountedDriveIsNotTheDrive) {
    Machine m;
    m.mount({"Stick", "sdb1", "sdb", "sdb"});
    // The drive's path points inside a mounted volume, not at a mount point, so it is not a drive.
    const Drive folder("/media/user/Stick/Photos", {[] {
                           Volume v;
                           v.name = "Photos";
                           v.mountPath = "/media/user/Stick/Photos";
                           return v;
                       }()});
    // The refusal comes before any flush, unmount or release.
    EXPECT_EQ(m.ejector().eject(folder, false), EjectResult::failed("That isn't a mounted drive."));
    EXPECT_TRUE(m.control->calls().empty());
}

// How each kind of disk leaves, and how its leaving is confirmed: a disc's tray opens, a card in a
// built-in reader is safe once unmounted (no release, the medium stays), the others must be gone.
TEST(Ejector, EachKindOfDiskIsReleasedAndConfirmedItsOwnWay) {
    struct Case {
        std::string disk;
        bool ejectCalled;
        // The fake's eject without a hook lets loop3 and sdb be confirmed gone. This hook replaces
        // it with one that reports success but leaves the medium in place.
        bool mediumStays; // the release leaves the medium (the fake's eject does not clear it)
        EjectResult::Case expected;
    };
    // sr0 is ejected even with its medium still present, and mmcblk0 is never released at all.
    // loop4 and sdc fail when their medium stays.
    const std::vector<Case> cases = {
        {"loop3", true, false, EjectResult::Case::ejected},
        {"sdb", true, false, EjectResult::Case::ejected},
        {"sr0", true, true, EjectResult::Case::ejected},
        {"mmcblk0", false, true, EjectResult::Case::ejected},
        // A release that leaves the disk attached is no eject.
        {"loop4", true, true, EjectResult::Case::failed},
        {"sdc", true, true, EjectResult::Case::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disk);
        Machine m;
        m.mount({"A", c.disk, c.disk, c.disk});
        if (c.mediumStays)
            m.control->onEject = [](const std::string&) { return std::error_code(); };
        const EjectResult result = m.ejector().eject(m.drive(c.disk, {"A"}), false);
        // Only the kind of result is compared, so the failure text of the loop4 and sdc cases is
        // left open.
        EXPECT_EQ(result.kind(), c.expected) << result.description();
        const auto calls = m.control->calls();
        // Counts the releases of this disk: one for every kind except the card reader, which gets
        // none.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), Call{"eject", c.disk, false}),
                  c.ejectCalled ? 1 : 0);
        // None of these disks needs udisks, because the kernel accepts every step.
        EXPECT_TRUE(m.udisks->calls().empty());
    }
}

// A card whose file system is still held after the unmount (a forced detach in use) is not safe.
TEST(Ejector, CardReaderIsSafeOnlyOnceNothingClaimsIt) {
    Machine m;
    m.mount({"Card", "mmcblk0p1", "mmcblk0", "mmcblk0"});
    // The card's device is still claimed after the unmount. The file system key below leads to its
    // user, sh with pid 77.
    m.control->claimed.insert("mmcblk0");
    m.control->fileSystemsOf["mmcblk0"] = {42};
    m.control->usersOfFileSystem[42] = {{77, "sh"}};
    const EjectResult result = m.ejector().eject(m.drive("mmcblk0", {"Card"}), true);
    ASSERT_TRUE(result.asFailed()) << result.description();
    // Only checks that the holder is named in the failure message, not the wording around it.
    EXPECT_NE(result.asFailed()->message.find("sh (pid 77)"), std::string::npos);
}

// A forced eject of a card: only a whole look confirms it free. A device this user may not open,
// or programs whose files may not be looked at, leave it unconfirmed: a failure that says why,
// never "ejected".
TEST(Ejector, CardThatCannotBeConfirmedFreeIsNotEjected) {
    struct Case {
        const char* what;
        bool claimUnknown;
        std::string cutShort;
        EjectResult expected;
    };
    // The failure message is cant, then the reasons, then unsafe. For example, both reasons give
    // cant + device + ", and " + files + unsafe.
    const std::string cant = "\u201cCard\u201d can't be confirmed free: ";
    const std::string unsafe = ". It isn't safe to unplug yet.";
    const std::string device = "the card's device can't be opened to check it";
    const std::string files = "the files of some programs can't be looked at";
    const std::vector<Case> cases = {
        {"a whole look", false, "", EjectResult::ejected()},
        {"the device may not be opened", true, "", EjectResult::failed(cant + device + unsafe)},
        {"processes may not be read", false, files, EjectResult::failed(cant + files + unsafe)},
        {"neither", true, files, EjectResult::failed(cant + device + ", and " + files + unsafe)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m;
        m.mount({"Card", "mmcblk0p1", "mmcblk0", "mmcblk0"});
        // Makes it unknown whether anything still claims the card's device.
        if (c.claimUnknown)
            m.control->claimUnknown.insert("mmcblk0");
        // The look before the unmount is as cut short as the one after it; a forced eject does
        // not stop at it.
        if (!c.cutShort.empty())
            m.control->cutShortOf["mmcblk0"] = c.cutShort;
        // A forced eject of a card is reported as ejected only when neither reason applies.
        EXPECT_EQ(m.ejector().eject(m.drive("mmcblk0", {"Card"}), true).value(),
                  c.expected.value());
        // Without force, the unmount itself is the kernel's word for this view.
        Machine plain;
        plain.mount({"Card", "mmcblk0p1", "mmcblk0", "mmcblk0"});
        if (c.claimUnknown)
            plain.control->claimUnknown.insert("mmcblk0");
        // The same setups without force are ejected, because a successful unmount is enough there.
        EXPECT_EQ(plain.ejector().eject(plain.drive("mmcblk0", {"Card"}), false),
                  EjectResult::ejected());
    }
}

// What no unmount ends, and what reaches the disk past this view's mounts, stops the eject before
// anything is flushed or unmounted, and is named.
TEST(Ejector, HoldsBeyondTheMountsStopTheEjectAndAreNamed) {
    using Kind = DiskHold::Kind;
    struct Case {
        const char* what;
        // kernel lists holds that the fake control reports for the disk, and reached lists what
        // onReach returns for processes reaching the disk.
        std::vector<DiskHold> kernel, reached;
        EjectResult expected;
        std::string note;
    };
    const std::string cant = "\u201cStick\u201d can't be ejected: ";
    // Holds from the kernel list give failed(), with each sentence after cant joined by "; " and
    // ending in a period. Holds found only in processes give busy() naming the first pid. Each
    // hold also appears as a capitalised note.
    const std::vector<Case> cases = {
        {"a swap file",
         {{.kind = Kind::swapFile, .path = "/media/user/Stick/swap"}},
         {},
         EjectResult::failed(cant + "a swap file on it is in use (/media/user/Stick/swap)."),
         "A swap file on it is in use (/media/user/Stick/swap)."},
        {"a drive mounted inside it and an image attached from it",
         {{.kind = Kind::mountInside, .path = "/media/user/Stick/in"},
          {.kind = Kind::loopImage, .path = "/media/user/Stick/d.img", .device = "loop9"}},
         {},
         EjectResult::failed(cant +
                             "another drive is mounted inside it (/media/user/Stick/in); a disk "
                             "image on it is attached as loop9 (/media/user/Stick/d.img)."),
         "A disk image on it is attached as loop9 (/media/user/Stick/d.img)."},
        // Mounted outside the removable roots as well: still an external drive, held.
        {"mounted elsewhere as well",
         {{.kind = Kind::otherMount, .path = "/srv/x"}},
         {},
         EjectResult::failed(cant + "it is also mounted at /srv/x."),
         "It is also mounted at /srv/x."},
        // A folder of it bound under the removable roots is no volume of its own to unmount.
        {"a folder bound under /media",
         {{.kind = Kind::folderMount, .path = "/media/user/Other"}},
         {},
         EjectResult::failed(cant + "a folder of it is mounted at /media/user/Other."),
         "A folder of it is mounted at /media/user/Other."},
        {"a private mount namespace",
         {},
         {{.kind = Kind::otherView, .path = "/media/user/Stick", .pid = 4242, .program = "writer"}},
         EjectResult::busy(4242),
         "It is still mounted in the private view of writer (pid 4242)."},
        {"a reader of the device node",
         {},
         {{.kind = Kind::deviceOpen, .path = "/dev/sdb", .pid = 77, .program = "dd"}},
         EjectResult::busy(77),
         "Its device /dev/sdb is open in dd (pid 77)."},
        // A partition in use as swap is a holder of a listed disk, not a reason to call it no
        // external drive.
        {"a swap partition",
         {{.kind = Kind::swapDevice, .path = "/dev/sdb2"}},
         {},
         EjectResult::failed(cant + "its device /dev/sdb2 is used as swap space."),
         "Its device /dev/sdb2 is used as swap space."},
        {"a loop device stacked on the disk",
         {{.kind = Kind::loopDevice, .path = "/dev/sdb", .device = "loop9"}},
         {},
         EjectResult::failed(cant + "its device /dev/sdb is attached as loop9."),
         "Its device /dev/sdb is attached as loop9."},
        {"an overlay with a folder on it",
         {{.kind = Kind::overlay, .path = "/srv/ov"}},
         {},
         EjectResult::failed(cant + "a folder of it is part of the overlay mounted at /srv/ov."),
         "A folder of it is part of the overlay mounted at /srv/ov."},
        {"a view that no program is in",
         {{.kind = Kind::keptView, .path = "/run/ns/mnt"}},
         {},
         EjectResult::failed(cant + "it is still mounted in a private view that no program is "
                                    "in, kept at /run/ns/mnt."),
         "It is still mounted in a private view that no program is in, kept at /run/ns/mnt."},
        {"a device mapping on a partition",
         {{.kind = Kind::stacked, .path = "/dev/sdb1", .device = "/dev/mapper/secret"}},
         {},
         EjectResult::failed(cant + "its device /dev/sdb1 is in use by /dev/mapper/secret."),
         "Its device /dev/sdb1 is in use by /dev/mapper/secret."},
        {"a file system mounted over it by a user",
         {{.kind = Kind::covered,
           .path = "/media/user/Stick",
           .device = "fuse.sshfs",
           .owner = "bob (uid 1001)"}},
         {},
         EjectResult::failed(cant + "a fuse.sshfs file system mounted by bob (uid 1001) covers "
                                    "it at /media/user/Stick."),
         "A fuse.sshfs file system mounted by bob (uid 1001) covers it at /media/user/Stick."},
        {"a file registered with io_uring",
         {},
         {{.kind = Kind::ringFile, .path = "/media/user/Stick/f", .pid = 9, .program = "db"}},
         EjectResult::busy(9),
         "A file on it (/media/user/Stick/f) is registered with io_uring by db (pid 9)."},
        // Processes and the system at once: the system's holds decide, every one is named.
        {"a swap file and a reader",
         {{.kind = Kind::swapFile, .path = "/media/user/Stick/swap"}},
         {{.kind = Kind::deviceOpen, .path = "/dev/sdb", .pid = 77, .program = "dd"}},
         EjectResult::failed(cant + "a swap file on it is in use (/media/user/Stick/swap); its "
                                    "device /dev/sdb is open in dd (pid 77)."),
         "Its device /dev/sdb is open in dd (pid 77)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m;
        m.mount({"Stick", "sdb1", "sdb", "sdb"});
        m.control->mountPointsOf["sdb"] = {mountOf("Stick")};
        // otherMount and folderMount holds are also listed among the disk's mount points, so the
        // mount list and the holds describe the same machine.
        for (const auto& hold : c.kernel)
            if (hold.kind == Kind::otherMount || hold.kind == Kind::folderMount)
                m.control->mountPointsOf["sdb"].push_back(hold.path);
        m.control->kernelHoldsOf["sdb"] = c.kernel;
        // Every look at what reaches the disk returns this case's process holds.
        m.control->onReach = [&](const std::string&) { return c.reached; };
        const EjectResult result = m.ejector().eject(m.drive("sdb", {"Stick"}), false);
        // Descriptions are compared, so the dissenter pid of a busy result is checked too.
        EXPECT_EQ(result.description(), c.expected.description());
        const auto notes = result.notes();
        // Only one expected note is checked to be present. Where there are two holds, the other
        // note may also be there.
        EXPECT_NE(std::find(notes.begin(), notes.end(), c.note), notes.end()) << notes.size();
        // Every hold stops the eject before the flush.
        EXPECT_TRUE(m.control->calls().empty());
    }
}

// A forced eject does not stop at processes that reach the disk; it names them when the disk
// stays attached.
TEST(Ejector, ForceNamesAProgramThatKeepsTheDiskAttached) {
    Machine m;
    m.mount({"A", "loop3", "loop3", "loop3"});
    // dd still has the loop device open. Unforced, this would make the eject busy.
    m.control->onReach = [](const std::string&) {
        return std::vector<DiskHold>{
            {.kind = DiskHold::Kind::deviceOpen, .path = "/dev/loop3", .pid = 77, .program = "dd"}};
    };
    // Returning success while the medium stays means the kernel is holding the detach back.
    m.control->onEject = [](const std::string&) { return std::error_code(); }; // detach deferred
    const EjectResult result = m.ejector().eject(m.drive("loop3", {"A"}), true);
    ASSERT_TRUE(result.asFailed()) << result.description();
    // The hold is stored as a lower-case sentence without a full stop. The failure message is
    // built from it.
    EXPECT_EQ(result.holds,
              (std::vector<std::string>{"its device /dev/loop3 is open in dd (pid 77)"}));
    // Without force the same reader stops the eject before anything is unmounted.
    Machine plain;
    plain.mount({"A", "loop3", "loop3", "loop3"});
    // The same look, copied from the forced machine, for an unforced eject.
    plain.control->onReach = m.control->onReach;
    EXPECT_EQ(plain.ejector().eject(plain.drive("loop3", {"A"}), false).value(),
              EjectResult::busy(77).value());
    EXPECT_TRUE(plain.control->calls().empty());
}

TEST(Ejector, FailedFlushIsTheAnswerAndNothingIsUnmounted) {
    Machine m;
    m.mount({"A", "sdb1", "sdb", "sdb"});
    // Every flush fails with EIO. The kernel's message text ends the failure sentence.
    m.control->onFlush = [](const std::string&) { return systemError(EIO); };
    EXPECT_EQ(m.ejector().eject(m.drive("sdb", {"A"}), false),
              EjectResult::failed("The system couldn't write everything to \u201cA\u201d: "
                                  "Input/output error"));
    // A failed flush stops the eject before readOnly, unmount or release.
    EXPECT_EQ(m.control->calls(), (std::vector<Call>{{"flush", "sdb", false}}));

    // Each volume of a drive is named on its own.
    Machine two;
    two.mount({"A", "sdb1", "sdb", "sdb"});
    two.mount({"B", "sdb2", "sdb", "sdb"});
    // Reuses the failing flush. Both volume names are quoted and joined by "and" in one sentence.
    two.control->onFlush = m.control->onFlush;
    EXPECT_EQ(two.ejector().eject(two.drive("sdb", {"A", "B"}), false),
              EjectResult::failed("The system couldn't write everything to \u201cA\u201d and "
                                  "\u201cB\u201d: Input/output error"));
}

// The note used when something claims the disk and no program is seen holding it. The same text,
// lower-cased, follows cant in the failure message.
const std::string unseen =
    "Something no program shows holds it, for example an open file passed between programs.";

// Something that appeared after the look, or that nothing shows, still claims the device after
// the unmount: the answer says what went, that the disk stays, and what a fresh look names.
TEST(Ejector, DeviceStillClaimedAfterTheUnmountIsNotEjected) {
    const std::string cant = "\u201cA\u201d can't be ejected: ";
    // The first look before the unmount finds nothing, so the eject goes ahead. What later looks
    // find is reported after the unmount.
    struct Case {
        const char* what;
        std::vector<DiskHold> later; // what the looks after the first find
        std::string message;
        std::string note;
    };
    const std::vector<Case> cases = {
        {"nothing shows it",
         {},
         cant + "something no program shows holds it, for example an open file passed between "
                "programs.",
         unseen},
        {"a swap file switched on meanwhile",
         {{.kind = DiskHold::Kind::swapFile, .path = "/media/user/A/swap"}},
         cant + "a swap file on it is in use (/media/user/A/swap).",
         "A swap file on it is in use (/media/user/A/swap)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m;
        m.mount({"A", "loop3", "loop3", "loop3"});
        // The disk's only mount point, which the hooked unmount empties.
        m.control->mountPointsOf["loop3"] = {mountOf("A")};
        // Keeps loop3 claimed after the unmount, so the check before the release fails and no
        // release is asked.
        m.control->claimed.insert("loop3");
        int looks = 0;
        // looks counts the looks: the first one returns nothing, and every later one returns the
        // case's holds.
        m.control->onReach = [&](const std::string&) {
            return ++looks == 1 ? std::vector<DiskHold>{} : c.later;
        };
        // The unmount succeeds and takes the mount away, so the notes can say it went.
        m.control->onUnmount = [&](const std::string&, bool) {
            m.control->mountPointsOf["loop3"] = {};
            return std::error_code();
        };
        const EjectResult result = m.ejector().eject(m.drive("loop3", {"A"}), false);
        ASSERT_TRUE(result.asFailed()) << result.description();
        EXPECT_EQ(result.asFailed()->message, c.message);
        // The notes come in a fixed order: the fresh look's finding first, then what was
        // unmounted, then that the disk stays.
        EXPECT_EQ(result.notes(), (std::vector<std::string>{c.note, "Unmounted: /media/user/A.",
                                                            "The disk is still attached."}));
        const auto calls = m.control->calls();
        // The disk is never released while it is still claimed.
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const Call& c) { return c.op == "eject"; }),
                  0);
    }
}

// The kernel says busy and the look saw nothing: busy, nothing unmounted, and a sentence that says
// what such a holder can be, never a bare busy. A look that could not read every process says that
// it may have missed one.
TEST(Ejector, BusyThatNoProgramShowsIsSaidSo) {
    // Whether the look read every process decides which busy sentence is given.
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole look" : "look cut short");
        Machine m;
        m.mount({"A", "sdb1", "sdb", "sdb"});
        m.control->mountPointsOf["sdb"] = {mountOf("A")};
        if (!whole)
            m.control->cutShortOf["sdb"] = "the files of some programs can't be looked at";
        // The kernel reports busy while no look finds a holder.
        m.control->onUnmount = [](const std::string&, bool) { return systemError(EBUSY); };
        const EjectResult result = m.ejector().eject(m.drive("sdb", {"A"}), false);
        // The result is busy() with no dissenter, because no program was found.
        EXPECT_EQ(result.value(), EjectResult::busy().value());
        EXPECT_EQ(result.notes(),
                  std::vector<std::string>{
                      whole ? unseen
                            : "Something holds it that no program shows here, for example an open "
                              "file passed between programs, or a program whose files can't be "
                              "looked at."});
        // Nothing was unmounted, so result.unmounted stays empty.
        EXPECT_TRUE(result.unmounted.empty());
    }
}

// A process the look finds with files on the drive makes it busy before anything is touched, and
// is the dissenter that the scan starts from; its files are the scan's to name.
TEST(Ejector, ProcessesWithFilesThereAreTheDissenter) {
    Machine m;
    m.mount({"A", "sdb1", "sdb", "sdb"});
    // Two processes have files on the drive. The first one listed, pid 41, becomes the dissenter.
    m.control->onReach = [](const std::string&) {
        return std::vector<DiskHold>{
            {.kind = DiskHold::Kind::usesFiles, .pid = 41, .program = "cat"},
            {.kind = DiskHold::Kind::usesFiles, .pid = 52, .program = "sh"}};
    };
    const EjectResult result = m.ejector().eject(m.drive("sdb", {"A"}), false);
    // Comparing to busy(41) also checks that no dissenter path is set.
    EXPECT_EQ(result, EjectResult::busy(41));
    // The busy answer comes before any flush or unmount.
    EXPECT_TRUE(m.control->calls().empty());
}

// Some mounts of a disk unmounted, another held by something that appeared after the look: the
// answer says which went, which stay, that the disk stays, and who holds it now.
TEST(Ejector, PartialUnmountSaysWhichWentAndWhichStay) {
    Machine m;
    m.mount({"A", "sdb1", "sdb", "sdb"});
    m.mount({"B", "sdb2", "sdb", "sdb"});
    // Both volumes of the disk are listed as mounted before the eject.
    m.control->mountPointsOf["sdb"] = {mountOf("A"), mountOf("B")};
    bool unmounted = false;
    // The look before the unmount sees nothing. Once the unmount has run, cat with pid 7 is found.
    m.control->onReach = [&](const std::string&) {
        return unmounted ? std::vector<DiskHold>{{.kind = DiskHold::Kind::usesFiles,
                                                  .pid = 7,
                                                  .program = "cat"}}
                         : std::vector<DiskHold>{};
    };
    // The unmount of sdb takes A away but leaves B mounted and answers busy, which is a partial
    // unmount.
    m.control->onUnmount = [&](const std::string&, bool) {
        m.control->mountPointsOf["sdb"] = {mountOf("B")};
        unmounted = true;
        return systemError(EBUSY);
    };
    const EjectResult result = m.ejector().eject(m.drive("sdb", {"A", "B"}), false);
    // The fresh look's process becomes the dissenter of the busy result.
    EXPECT_EQ(result.value(), EjectResult::busy(7).value());
    // The notes name the mounts that went, then the mounts that stay, then that the disk is still
    // attached.
    EXPECT_EQ(result.notes(), (std::vector<std::string>{"Unmounted: /media/user/A.",
                                                        "Still mounted: /media/user/B.",
                                                        "The disk is still attached."}));
}

TEST(Ejector, WholeDiskNames) {
    // Accepted names include SCSI, virtual, optical, loop, NVMe and MMC disks, including
    // multi-letter and multi-digit forms such as sdab and loop12.
    for (const char* name :
         {"sda", "sdab", "vdb", "xvda", "sr0", "loop0", "loop12", "nvme0n1", "mmcblk0"})
        EXPECT_TRUE(Ejector::isWholeDiskName(name)) << name;
    // Rejected names include partitions of each kind, mapped and md devices, names from other
    // systems, paths, the empty string, upper case, and "loop" with no number.
    for (const char* name : {"sda1", "nvme0n1p1", "mmcblk0p1", "loop0p1", "dm-0", "md0", "disk2",
                             "/media/x", "", "sdA", "loop"})
        EXPECT_FALSE(Ejector::isWholeDiskName(name)) << name;
}

TEST(EjectResult, EqualityAndDescription) {
    // Two busy results are equal only when they have the same dissenter pid and the same path.
    EXPECT_EQ(EjectResult::busy(1, "/p"), EjectResult::busy(1, "/p"));
    EXPECT_NE(EjectResult::busy(1, "/p"), EjectResult::busy(1));
    EXPECT_NE(EjectResult::busy(), EjectResult::failed(""));
    EXPECT_NE(EjectResult::ejected(), EjectResult::notMounted());
    // notMounted counts as success, and busy does not.
    EXPECT_TRUE(EjectResult::notMounted().isSuccess());
    EXPECT_FALSE(EjectResult::busy().isSuccess());

    // The description lists the dissenter and its path when they are set, and a plain busy prints
    // only "busy".
    EXPECT_EQ(EjectResult::busy(512, "/a b").description(),
              "busy(dissenter: 512, dissenterPath: /a b)");
    EXPECT_EQ(EjectResult::busy().description(), "busy");
    EXPECT_EQ(EjectResult::failed("no").description(), "failed(no)");
    EXPECT_EQ(EjectResult::notMounted().description(), "notMounted");
    EXPECT_STREQ(EjectResult::ejected().caseName(), "ejected");
}

} // namespace
} // namespace quorvel
