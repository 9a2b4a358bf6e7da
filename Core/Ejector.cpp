#include "Core/Ejector.h"

#include "Core/Volume.h"
#include "Platform/Backends.h"
#include "Platform/DiskControl.h"
#include "Platform/DiskSession.h"
#include "Platform/Udisks.h"
#include "Shared/DiskNames.h"
#include "Shared/FileSystem.h"
#include "Shared/HelperPolicy.h"
#include "Shared/RemovableMount.h"
#include "Shared/Text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

namespace quorvel {

namespace {

// The drive's mount paths as paths: "/media/Stick/" and "/media/./Stick" name "/media/Stick".
std::vector<std::string> normalizedPaths(const Drive& drive) {
    std::vector<std::string> paths;
    for (const auto& path : drive.mountPaths())
        paths.push_back(RemovableMount::normalized(path));
    return paths;
}

std::string quoted(const std::string& name) {
    return "\u201c" + name + "\u201d";
}

// "“A”", "“A” and “B”": each volume's name quoted on its own.
std::string quotedNames(const Drive& drive) {
    std::vector<std::string> names;
    for (const auto& volume : drive.volumes)
        names.push_back(quoted(volume.name));
    return Drive::listNames(names);
}

// A refusal of the disk layer as the ejector weighs it: the system's error number as its status,
// and the system's text for it.
struct Dissent {
    int32_t status = 0;
    std::string text;
};

// The one place where the disk layer's answer becomes a dissent: none when the system agreed.
std::optional<Dissent> dissentOf(const std::error_code& error) {
    if (!error)
        return std::nullopt;
    const std::error_condition condition = error.default_error_condition();
    const bool isErrno = condition.category() == std::generic_category();
    return Dissent{isErrno ? condition.value() : 0, error.message()};
}

// "bash (pid 4242)", "bash (pid 4242) and cat (pid 7)", "… and 2 more".
std::string userNames(const std::vector<DiskUser>& users) {
    constexpr size_t shown = 3;
    std::vector<std::string> names;
    for (size_t i = 0; i < users.size() && i < shown; ++i)
        names.push_back(users[i].name + " (pid " + std::to_string(users[i].pid) + ")");
    if (users.size() > shown)
        names.push_back(std::to_string(users.size() - shown) + " more");
    std::string out;
    for (size_t i = 0; i < names.size(); ++i)
        out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return out;
}

// A hold in plain words, to follow "can't be ejected: "; empty for a process whose files the holder
// scan names.
std::string phrase(const DiskHold& hold) {
    const std::string who = hold.program + " (pid " + std::to_string(hold.pid) + ")";
    switch (hold.kind) {
    case DiskHold::Kind::otherView:
        return "it is still mounted in the private view of " + who;
    case DiskHold::Kind::keptView:
        if (hold.pid > 0)
            return "it is still mounted in a private view that " + who + " keeps open";
        return "it is still mounted in a private view that no program is in" +
               (hold.path.empty() ? std::string() : ", kept at " + hold.path);
    case DiskHold::Kind::deviceOpen:
        return "its device " + hold.path + " is open in " + who;
    case DiskHold::Kind::usesFiles:
        return "";
    case DiskHold::Kind::ringFile:
        return "a file on it (" + hold.path + ") is registered with io_uring by " + who;
    case DiskHold::Kind::swapFile:
        return "a swap file on it is in use (" + hold.path + ")";
    case DiskHold::Kind::swapDevice:
        return "its device " + hold.path + " is used as swap space";
    case DiskHold::Kind::mountInside:
        return "another drive is mounted inside it (" + hold.path + ")";
    case DiskHold::Kind::loopImage:
        return "a disk image on it is attached as " + hold.device + " (" + hold.path + ")";
    case DiskHold::Kind::loopDevice:
        return "its device " + hold.path + " is attached as " + hold.device;
    case DiskHold::Kind::stacked:
        return "its device " + hold.path + " is in use by " + hold.device;
    case DiskHold::Kind::claimed:
        return "its device " + hold.path + " is in use by the system";
    case DiskHold::Kind::overlay:
        return "a folder of it is part of the overlay mounted at " + hold.path;
    case DiskHold::Kind::covered:
        return "a " + hold.device + " file system" +
               (hold.owner.empty() ? std::string() : " mounted by " + hold.owner) +
               " covers it at " + hold.path;
    case DiskHold::Kind::otherMount:
        return "it is also mounted at " + hold.path;
    case DiskHold::Kind::folderMount:
        return "a folder of it is mounted at " + hold.path;
    case DiskHold::Kind::unseen:
        break;
    }
    return "something no program shows holds it, for example an open file passed between "
           "programs";
}

// Nothing named, while the kernel says something holds the disk. A look cut short may have missed
// a program, and says so.
std::string unseenPhrase(const DiskLook& look) {
    if (look.cutShort.empty())
        return phrase({.kind = DiskHold::Kind::unseen});
    return "something holds it that no program shows here, for example an open file passed "
           "between programs, or a program whose files can't be looked at";
}

std::vector<std::string> phrases(const std::vector<DiskHold>& holds) {
    std::vector<std::string> out;
    for (const auto& hold : holds)
        if (auto words = phrase(hold);
            !words.empty() && std::find(out.begin(), out.end(), words) == out.end())
            out.push_back(std::move(words));
    return out;
}

EjectResult withHolds(EjectResult result, std::vector<std::string> holds) {
    result.holds = std::move(holds);
    return result;
}

// What the kernel itself holds the drive with: no program to close, so a failure that says it.
EjectResult heldBySystem(const std::string& driveName, std::vector<std::string> holds) {
    const std::string message = driveName + " can't be ejected: " + joined(holds, "; ") + ".";
    return withHolds(EjectResult::failed(message), std::move(holds));
}

// Processes reach the disk: busy, naming the first of them for the look at its holders.
EjectResult heldByProcesses(const std::vector<DiskHold>& holds) {
    const auto first = std::find_if(holds.begin(), holds.end(),
                                    [](const DiskHold& hold) { return hold.isProcess(); });
    return withHolds(
        EjectResult::busy(first == holds.end() ? std::nullopt : std::optional<int32_t>(first->pid)),
        phrases(holds));
}

bool anyProcess(const std::vector<DiskHold>& holds) {
    return std::any_of(holds.begin(), holds.end(), [](const DiskHold& h) { return h.isProcess(); });
}

bool anySystem(const std::vector<DiskHold>& holds) {
    return std::any_of(holds.begin(), holds.end(),
                       [](const DiskHold& h) { return !h.isProcess(); });
}

} // namespace

std::vector<std::string> EjectResult::notes() const {
    std::vector<std::string> out;
    for (auto hold : holds) {
        if (!hold.empty() && hold.front() >= 'a' && hold.front() <= 'z')
            hold.front() = static_cast<char>(hold.front() - 'a' + 'A');
        out.push_back(hold + ".");
    }
    if (!unmounted.empty())
        out.push_back("Unmounted: " + joined(unmounted, ", ") + ".");
    if (!stillMounted.empty())
        out.push_back("Still mounted: " + joined(stillMounted, ", ") + ".");
    if (stillAttached)
        out.push_back("The disk is still attached.");
    return out;
}

const char* EjectResult::caseName(Case c) {
    switch (c) {
    case Case::busy:
        return "busy";
    case Case::failed:
        return "failed";
    case Case::ejected:
        return "ejected";
    case Case::notMounted:
        return "notMounted";
    }
    return "";
}

std::string EjectResult::description() const {
    if (const Busy* busy = asBusy()) {
        std::vector<std::string> parts;
        if (busy->dissenter)
            parts.push_back("dissenter: " + std::to_string(*busy->dissenter));
        if (busy->dissenterPath)
            parts.push_back("dissenterPath: " + *busy->dissenterPath);
        if (parts.empty())
            return "busy";
        std::string out = "busy(";
        for (size_t i = 0; i < parts.size(); ++i)
            out += (i ? ", " : "") + parts[i];
        return out + ")";
    }
    if (const Failed* failed = asFailed())
        return "failed(" + failed->message + ")";
    return caseName();
}

Ejector::Ejector() : Ejector(Prompt::never) {}

Ejector::Ejector(Prompt prompt)
    : Ejector(backends::diskSession(), backends::diskControl(), backends::udisks()) {
    options_.prompt = prompt;
}

Ejector::Ejector(std::shared_ptr<const DiskSession> session, std::shared_ptr<DiskControl> control,
                 std::shared_ptr<Udisks> udisks)
    : Ejector(std::move(session), std::move(control), std::move(udisks), Options{}) {}

Ejector::Ejector(std::shared_ptr<const DiskSession> session, std::shared_ptr<DiskControl> control,
                 std::shared_ptr<Udisks> udisks, Options options)
    : session_(std::move(session)), control_(std::move(control)), udisks_(std::move(udisks)),
      options_(std::move(options)) {}

Ejector::~Ejector() = default;

std::string Ejector::anotherUsersDrive(const std::string& driveName) {
    return "You aren't allowed to eject " + driveName + ": it was mounted for another user.";
}

std::string Ejector::diskOfAnotherUser(const std::string& driveName) {
    return "You aren't allowed to eject " + driveName +
           ": its disk also holds a drive mounted for another user.";
}

bool Ejector::isWholeDiskName(const std::string& name) {
    static const std::regex whole("(sd|vd|xvd|hd)[a-z]+|(sr|loop|mmcblk)[0-9]+|nvme[0-9]+n[0-9]+");
    return std::regex_match(name, whole);
}

std::optional<EjectResult> Ejector::resultOf(const Result<>& reply, Request request,
                                             const std::string& driveName) {
    if (reply.ok())
        return std::nullopt;
    const std::error_code error = reply.error().code;
    if (error == UdisksError::deviceBusy)
        return EjectResult::busy();
    const std::string& drive = driveName;
    if (error == UdisksError::notAuthorized) {
        switch (request) {
        case Request::unmount:
            return EjectResult::failed("You aren't allowed to eject " + drive +
                                       ": it was mounted by another user or by the system.");
        case Request::deleteLoop:
            return EjectResult::failed("You aren't allowed to eject " + drive +
                                       ": its disk image was attached by another user or by "
                                       "the system.");
        case Request::powerOff:
            return EjectResult::failed("You aren't allowed to eject " + drive +
                                       ": the system doesn't let you power off this disk.");
        case Request::ejectMedium:
            return EjectResult::failed("You aren't allowed to eject " + drive +
                                       ": the system doesn't let you open this drive.");
        }
    }
    if (error == UdisksError::unavailable)
        return EjectResult::failed("You can't eject " + drive +
                                   " yourself, and udisks, the system service that ejects drives "
                                   "for you, isn't running.");
    return EjectResult::failed(reply.error().message());
}

std::optional<std::string> Ejector::physicalDisk(const Drive& drive) const {
    if (!session_ || !control_)
        return std::nullopt;
    return physicalDisk(drive, *session_);
}

std::optional<std::string> Ejector::physicalDisk(const Drive& drive,
                                                 const DiskSession& session) const {
    const std::vector<std::string> mountPaths = normalizedPaths(drive);
    for (const auto& path : mountPaths) {
        // The mount table's word that something is mounted there, not a look through the path:
        // a mount over the drive's folder would answer that.
        std::error_code ec;
        const auto name = session.diskForVolumePath(path);
        if (options_.pathExists ? !options_.pathExists(path)
                                : !name && !std::filesystem::exists(path, ec))
            continue;
        if (!name)
            continue;
        const auto description = session.describe(*name);
        if (!description || !description->volumePath)
            continue; // no longer mounted
        return session.driveDisk(*name);
    }

    // Every volume is gone; the disk may still be attached.
    if (!isWholeDiskName(drive.id) || !session.describe(drive.id) || !control_->hasMedium(drive.id))
        return std::nullopt;
    for (const auto& volume : Volume::onDisk(drive.id, session))
        if (std::find(mountPaths.begin(), mountPaths.end(), volume.mountPath) != mountPaths.end())
            return std::nullopt;
    return drive.id;
}

bool Ejector::isExternalDisk(const std::vector<std::string>& mounts,
                             const std::vector<std::string>& elsewhere) {
    // The root file system and every other file system mounted only outside the removable roots
    // stay untouched.
    return std::all_of(mounts.begin(), mounts.end(), [&](const std::string& path) {
        return HelperPolicy::isPlausibleMountPath(path) ||
               std::find(elsewhere.begin(), elsewhere.end(), path) != elsewhere.end();
    });
}

EjectResult Ejector::eject(const Drive& drive, bool force) {
    return run(drive, force, options_.prompt == Prompt::allowed);
}

EjectResult Ejector::ejectUnattended(const Drive& drive) {
    return run(drive, false, false);
}

EjectResult Ejector::run(const Drive& drive, bool force, bool mayPrompt) {
    if (!session_ || !control_)
        return EjectResult::notMounted();
    // One reading of the mount table answers what the drive's paths are and which disk it is.
    const auto frozen = session_->snapshot();
    const DiskSession& now = frozen ? *frozen : *session_;
    const auto listed = now.mountedVolumePaths();
    if (auto refusal = refusePaths(drive, now, listed))
        return *refusal;
    const auto physical = physicalDisk(drive, now);
    if (!physical)
        return EjectResult::notMounted();
    Plan plan = planFor(drive, *physical, now, listed);
    // One look at everything that reaches the disk, before anything of it is touched; what it
    // finds decides, and only then is anything done.
    plan.look = control_->look(*physical);
    if (auto refusal = decide(drive, plan, now.user(), force))
        return *refusal;
    return act(drive, plan, force, mayPrompt);
}

std::optional<EjectResult> Ejector::refusePaths(const Drive& drive, const DiskSession& now,
                                                const std::vector<std::string>& listed) {
    // A path with something mounted that no external drive would have (a tmpfs, a folder deeper
    // than the removable roots) is refused, not reported as already gone.
    for (const auto& path : normalizedPaths(drive)) {
        const bool mounted = std::find(listed.begin(), listed.end(), path) != listed.end() ||
                             now.diskForVolumePath(path);
        if (mounted && !now.isRemovableMount(path))
            return EjectResult::failed(notExternalDrive);
        if (mounted && !RemovableMount::isVisibleTo(path, now.user()))
            return EjectResult::failed(anotherUsersDrive(quotedNames(drive)));
        // A folder on a mounted drive is not the drive: calling it "already gone" would tell the
        // user to unplug a mounted drive.
        const auto holdsPath = [&](const std::string& mount) {
            return isStrictlyBelow(path, mount) && now.isRemovableMount(mount);
        };
        if (!mounted && std::any_of(listed.begin(), listed.end(), holdsPath))
            return EjectResult::failed(notADrive);
    }
    return std::nullopt;
}

Ejector::Plan Ejector::planFor(const Drive& drive, const std::string& physical,
                               const DiskSession& now, const std::vector<std::string>& listed) {
    // Every whole disk that carries a mounted volume of this physical disk (a device-mapper or md
    // device on it), the physical disk last. Only the devices count here, not the volumes' names.
    Plan plan{.physical = physical, .name = quotedNames(drive)};
    for (const auto& path : listed) {
        const auto device = now.diskForVolumePath(path);
        if (!device)
            continue;
        const auto whole = now.wholeDisk(*device);
        if (now.driveDisk(*device) == physical && whole &&
            std::find(plan.targets.begin(), plan.targets.end(), *whole) == plan.targets.end())
            plan.targets.push_back(*whole);
    }
    std::erase(plan.targets, physical);
    plan.targets.push_back(physical);
    return plan;
}

std::optional<EjectResult> Ejector::decide(const Drive& drive, const Plan& plan,
                                           const RemovableMount::User& user, bool force) {
    const auto& mounts = plan.look.mountPoints;
    const auto& holds = plan.look.holds;
    std::vector<std::string> elsewhere;
    for (const auto& hold : holds)
        if (hold.kind == DiskHold::Kind::otherMount || hold.kind == DiskHold::Kind::folderMount)
            elsewhere.push_back(hold.path);
    if (!isExternalDisk(mounts, elsewhere))
        return EjectResult::failed(notExternalDrive);
    // Ejecting the disk would unmount every volume on it, another user's too (also a bind into
    // another user's folder).
    if (!std::all_of(mounts.begin(), mounts.end(), [&](const std::string& mount) {
            return !RemovableMount::isAnotherUsers(mount, user) &&
                   (RemovableMount::isVisibleTo(mount, user) ||
                    std::find(elsewhere.begin(), elsewhere.end(), mount) != elsewhere.end());
        }))
        return EjectResult::failed(diskOfAnotherUser(quotedNames(drive)));

    // What no unmount ends, and what reaches the disk past this view's mounts, stops the eject
    // before anything is unmounted: unmounting only this view is no eject. A forced eject finds
    // the processes afterwards, when it waits for the disk to go.
    if (anySystem(holds))
        return heldBySystem(plan.name, phrases(holds));
    if (!force && anyProcess(holds))
        return heldByProcesses(holds);
    return std::nullopt;
}

EjectResult Ejector::act(const Drive& drive, const Plan& plan, bool force, bool mayPrompt) {
    const std::string& physical = plan.physical;
    std::vector<uint64_t> fileSystems;
    if (auto stopped = prepare(plan, force, fileSystems))
        return *stopped;
    if (auto stopped = unmount(plan, force, mayPrompt))
        return *stopped;
    // Something that appeared after the look (or that no look can see) still claims a device.
    if (!force && control_->isClaimed(physical).value_or(false))
        return partway(plan, heldBySystem(plan.name, holdersNow(physical).phrases));

    if (!session_->describe(physical))
        return EjectResult::ejected();
    const DiskKind kind = control_->kindOf(physical);
    if (kind != DiskKind::cardReader)
        if (auto refused = release(plan, kind, mayPrompt))
            return *refused;
    // An opened tray is the disc out of the drive; the kernel keeps the empty drive.
    if (kind == DiskKind::optical)
        return EjectResult::ejected();
    return confirm(plan, kind == DiskKind::cardReader, force, fileSystems, drive);
}

std::optional<EjectResult> Ejector::prepare(const Plan& plan, bool force,
                                            std::vector<uint64_t>& fileSystems) {
    // A write-back error means data did not reach the disk: nothing more is done to it.
    if (const auto error = dissentOf(control_->flush(plan.physical)))
        return EjectResult::failed("The system couldn't write everything to " + plan.name + ": " +
                                   error->text);
    if (!force)
        return std::nullopt;
    fileSystems = control_->fileSystemIds(plan.physical);
    // Once detached, a mount in use lives on; read-only first, nothing more can land on the
    // medium. A program that still writes keeps it from that, and then nothing is forced.
    // Without the right to (a desktop user), udisks detaches and the check after it tells.
    const auto refusal = dissentOf(control_->makeReadOnly(plan.physical));
    if (refusal && refusal->status == EBUSY)
        return EjectResult::busy();
    return std::nullopt;
}

std::optional<EjectResult> Ejector::unmount(const Plan& plan, bool force, bool mayPrompt) {
    for (const auto& target : plan.targets) {
        if (!session_->describe(target))
            continue; // gone meanwhile
        const auto dissent = dissentOf(control_->unmountWhole(target, force));
        if (!dissent)
            continue;
        if (dissent->status == EBUSY)
            return partway(plan, EjectResult::busy());
        if (dissent->status != EPERM)
            return partway(plan, EjectResult::failed(dissent->text));
        // The kernel lets only an administrator unmount; udisks does it for the desktop's user
        // where polkit allows it.
        for (const auto& device : control_->mountedDevices(plan.physical))
            if (auto result = resultOf(udisks_->unmount(device, force, mayPrompt), Request::unmount,
                                       plan.name))
                return partway(plan, *result);
        break;
    }
    return std::nullopt;
}

std::optional<EjectResult> Ejector::release(const Plan& plan, DiskKind kind, bool mayPrompt) {
    const std::string& physical = plan.physical;
    const auto refusal = dissentOf(control_->eject(physical));
    if (!refusal)
        return std::nullopt;
    const Request request = kind == DiskKind::loop      ? Request::deleteLoop
                            : kind == DiskKind::optical ? Request::ejectMedium
                                                        : Request::powerOff;
    const Result<> reply = request == Request::deleteLoop ? udisks_->deleteLoop(physical, mayPrompt)
                           : request == Request::ejectMedium
                               ? udisks_->ejectMedium(physical, mayPrompt)
                               : udisks_->powerOff(physical, mayPrompt);
    // Without udisks, a refusal that was not about the user's rights keeps the kernel's text.
    const bool permission = refusal->status == EPERM || refusal->status == EACCES;
    if (!reply.ok() && reply.error().code == UdisksError::unavailable && !permission)
        return partway(plan, EjectResult::failed(refusal->text));
    if (auto result = resultOf(reply, request, plan.name))
        return partway(plan, *result);
    return std::nullopt;
}

Ejector::Holders Ejector::holdersNow(const std::string& physical) const {
    const auto look = control_->look(physical);
    Holders out{phrases(look.holds), std::nullopt};
    if (anyProcess(look.holds))
        out.process = heldByProcesses(look.holds).asBusy()->dissenter;
    else if (out.phrases.empty())
        out.phrases.push_back(unseenPhrase(look));
    return out;
}

EjectResult Ejector::partway(const Plan& plan, EjectResult result, bool held) const {
    // What holds it now, by a fresh look, where the answer is that something does.
    if (result.holds.empty() && (held || result.isBusy())) {
        auto now = holdersNow(plan.physical);
        if (result.isBusy() && !result.asBusy()->dissenter && now.process)
            result = EjectResult::busy(now.process, result.asBusy()->dissenterPath);
        result.holds = std::move(now.phrases);
    }
    // Which of its mounts went and which stay, and that the disk is still there.
    const auto left = control_->mountPoints(plan.physical);
    std::vector<std::string> gone, stay;
    for (const auto& mount : plan.look.mountPoints)
        (std::find(left.begin(), left.end(), mount) == left.end() ? gone : stay).push_back(mount);
    if (!gone.empty()) {
        result.unmounted = std::move(gone);
        result.stillMounted = std::move(stay);
        result.stillAttached = control_->hasMedium(plan.physical);
    }
    return result;
}

EjectResult Ejector::confirm(const Plan& plan, bool cardReader, bool force,
                             const std::vector<uint64_t>& fileSystems, const Drive& drive) const {
    const std::string& physical = plan.physical;
    // The kernel lets go of the disk once its last user does (a detached mount in use, a process
    // with the device open); the system's own short looks (udev probing it) end by themselves.
    // A card stays in its reader: it is free once nothing claims its devices and no process
    // holds it. After a forced detach only a whole look tells; what it could not see is said.
    std::vector<std::string> unknown;
    const auto gone = [&] {
        if (!cardReader)
            return !control_->hasMedium(physical);
        const auto claimed = control_->isClaimed(physical);
        const auto look = control_->look(physical);
        unknown.clear();
        if (force && !claimed)
            unknown.push_back("the card's device can't be opened to check it");
        if (force && !look.cutShort.empty())
            unknown.push_back(look.cutShort);
        return unknown.empty() && !claimed.value_or(false) && !anyProcess(look.holds);
    };
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(options_.detachWait);
    while (!gone()) {
        if (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        const auto holds = control_->look(physical).holds;
        const auto users = force ? control_->usersOf(fileSystems) : std::vector<DiskUser>{};
        if (!force && anyProcess(holds))
            return partway(plan, heldByProcesses(holds));
        // Cannot tell is not gone.
        if (users.empty() && !anyProcess(holds) && !unknown.empty())
            return partway(plan, EjectResult::failed(
                                     quotedNames(drive) + " can't be confirmed free: " +
                                     joined(unknown, ", and ") + ". It isn't safe to unplug yet."));
        const bool several = users.size() > 1;
        return partway(
            plan,
            withHolds(EjectResult::failed(
                          quotedNames(drive) + (drive.volumes.size() > 1 ? " are" : " is") +
                          " still in use by " +
                          (users.empty() ? std::string("a program") : userNames(users)) +
                          ": the system keeps it attached until " +
                          (several ? "those programs let go" : "that program lets go") +
                          ". It isn't safe to unplug yet."),
                      phrases(holds)),
            users.empty());
    }
    return EjectResult::ejected();
}

} // namespace quorvel
