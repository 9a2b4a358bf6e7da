#include "Core/Ejector.h"

#include "Core/Volume.h"
#include "Platform/Backends.h"
#include "Platform/DiskControl.h"
#include "Platform/DiskNames.h"
#include "Platform/DiskSession.h"
#include "Shared/HelperPolicy.h"
#include "Shared/RemovableMount.h"
#include "Shared/Subprocess.h"
#include "Shared/Text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <regex>

namespace quorvel {

namespace {

// The drive's mount paths as paths: "/media/Stick/" and "/media/./Stick" name "/media/Stick".
std::vector<std::string> normalizedPaths(const Drive& drive) {
    std::vector<std::string> paths;
    for (const auto& path : drive.mountPaths())
        paths.push_back(RemovableMount::normalized(path));
    return paths;
}

std::string hexStatus(int32_t status) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%x", static_cast<uint32_t>(status));
    return buffer;
}

} // namespace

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

Ejector::Ejector() : Ejector(backends::diskSession(), backends::diskControl()) {}

Ejector::Ejector(std::shared_ptr<const DiskSession> session, std::shared_ptr<DiskControl> control,
                 std::string udisksctlPath, PathExists pathExists)
    : session_(std::move(session)), control_(std::move(control)),
      udisksctl_(std::move(udisksctlPath)), pathExists_(std::move(pathExists)) {}

Ejector::~Ejector() = default;

bool Ejector::isBusyStatus(int32_t status) {
    const auto s = static_cast<uint32_t>(status);
    return s == 0xC001 || s == 0xC010 || s == 0xF8DA0002 || s == 0xF8DA0008;
}

bool Ejector::isWholeDiskName(const std::string& name) {
    static const std::regex whole("(sd|vd|xvd|hd)[a-z]+|(sr|loop|mmcblk)[0-9]+|nvme[0-9]+n[0-9]+");
    return std::regex_match(name, whole);
}

std::optional<Ejector::Dissenter> Ejector::parseDissenter(const std::string& text) {
    static const std::regex pattern(R"re(dissented by PID (\d+)(?: \(([^)\n]*)\))?)re");
    std::smatch match;
    if (!std::regex_search(text, match, pattern))
        return std::nullopt;
    const std::string digits = match[1].str();
    const auto pid = parseWhole<int32_t>(digits);
    if (!pid)
        return std::nullopt;
    Dissenter out;
    out.pid = *pid;
    if (match[2].matched)
        out.path = match[2].str();
    return out;
}

std::optional<std::string> Ejector::physicalDisk(const Drive& drive) const {
    if (!session_ || !control_)
        return std::nullopt;
    const DiskSession& session = *session_;
    const std::vector<std::string> mountPaths = normalizedPaths(drive);
    for (const auto& path : mountPaths) {
        std::error_code ec;
        if (pathExists_ ? !pathExists_(path) : !std::filesystem::exists(path, ec))
            continue;
        const auto name = session.diskForVolumePath(path);
        if (!name)
            continue;
        const auto description = session.describe(*name);
        if (!description || !description->volumePath)
            continue; // no longer mounted
        if (auto physical = session.physicalWholeDisk(*name))
            return physical;
        return session.wholeDisk(*name);
    }

    // Every volume is gone; the disk may still be attached.
    if (!isWholeDiskName(drive.id) || !session.describe(drive.id) || !control_->hasMedium(drive.id))
        return std::nullopt;
    for (const auto& volume : Volume::onDisk(drive.id, session))
        if (std::find(mountPaths.begin(), mountPaths.end(), volume.mountPath) != mountPaths.end())
            return std::nullopt;
    return drive.id;
}

bool Ejector::isExternalDisk(const std::string& physical) const {
    if (control_->carriesSwap(physical))
        return false;
    // The root file system and every other mount outside the removable roots stay untouched.
    const auto mounts = control_->mountPoints(physical);
    return std::all_of(mounts.begin(), mounts.end(), [](const std::string& path) {
        return HelperPolicy::isPlausibleMountPath(path);
    });
}

EjectResult Ejector::eject(const Drive& drive, bool force) {
    if (control_)
        control_->flushAll();
    if (!session_ || !control_)
        return EjectResult::notMounted();
    // A path with something mounted that no external drive would have (a tmpfs, a folder deeper
    // than the removable roots) is refused, not reported as already gone. One reading of the mount
    // table answers all of it.
    const auto frozen = session_->snapshot();
    const DiskSession& now = frozen ? *frozen : *session_;
    const auto listed = now.mountedVolumePaths();
    for (const auto& path : normalizedPaths(drive)) {
        const bool mounted = std::find(listed.begin(), listed.end(), path) != listed.end() ||
                             now.diskForVolumePath(path);
        if (mounted && !now.isRemovableMount(path))
            return EjectResult::failed(notExternalDrive);
        if (mounted && !RemovableMount::isVisibleTo(path, now.user()))
            return EjectResult::failed(anotherUsersDrive);
        // A folder on a mounted drive is not the drive: calling it "already gone" would tell the
        // user to unplug a mounted drive.
        const auto holdsPath = [&](const std::string& mount) {
            return path.starts_with(mount + "/") && now.isRemovableMount(mount);
        };
        if (!mounted && std::any_of(listed.begin(), listed.end(), holdsPath))
            return EjectResult::failed(notADrive);
    }
    const auto physical = physicalDisk(drive);
    if (!physical)
        return EjectResult::notMounted();
    if (!isExternalDisk(*physical))
        return EjectResult::failed(notExternalDrive);
    // Ejecting the disk would unmount every volume on it, another user's too.
    const auto user = session_->user();
    const auto mounts = control_->mountPoints(*physical);
    if (!std::all_of(mounts.begin(), mounts.end(), [&](const std::string& mount) {
            return RemovableMount::isVisibleTo(mount, user);
        }))
        return EjectResult::failed(anotherUsersDrive);

    // Every whole disk that carries a volume of this physical disk, the physical disk last.
    std::vector<std::string> targets;
    for (const auto& volume : Volume::onDisk(*physical, *session_))
        if (volume.wholeDiskBSDName &&
            std::find(targets.begin(), targets.end(), *volume.wholeDiskBSDName) == targets.end())
            targets.push_back(*volume.wholeDiskBSDName);
    std::erase(targets, *physical);
    targets.push_back(*physical);

    for (const auto& target : targets) {
        if (!session_->describe(target))
            continue; // gone meanwhile
        const auto dissent = control_->unmountWhole(target, force);
        if (!dissent)
            continue;
        if (!isBusyStatus(dissent->status)) {
            return EjectResult::failed(dissent->text ? *dissent->text
                                                     : "Disk Arbitration error 0x" +
                                                           hexStatus(dissent->status));
        }
        // The kernel refused; udisks may still do it (for a desktop user, through polkit).
        std::string output;
        bool unmounted = true;
        for (const auto& device : control_->mountedDevices(*physical)) {
            std::vector<std::string> arguments = {"unmount", "-b", "/dev/" + device};
            if (force)
                arguments.push_back("--force");
            const auto run = Subprocess::runBlocking(udisksctl_, arguments, toolTimeout);
            output += run.stdout + run.stderr;
            if (run.status != 0) {
                unmounted = false;
                break;
            }
        }
        if (!unmounted) {
            const auto dissenter = parseDissenter(output);
            return dissenter ? EjectResult::busy(dissenter->pid, dissenter->path)
                             : EjectResult::busy();
        }
        break;
    }

    if (!session_->describe(*physical))
        return EjectResult::ejected();
    if (!control_->eject(*physical))
        return EjectResult::ejected();

    // power-off crashes the client on a loop device; loop-delete is its way to go.
    const std::vector<std::string> arguments = {isLoopName(*physical) ? "loop-delete" : "power-off",
                                                "-b", "/dev/" + *physical};
    const auto run = Subprocess::runBlocking(udisksctl_, arguments, toolTimeout);
    if (run.status == 0)
        return EjectResult::ejected();
    const std::string output = run.stdout + run.stderr;
    if (const auto dissenter = parseDissenter(output))
        return EjectResult::busy(dissenter->pid, dissenter->path);
    return EjectResult::failed(trimmed(output));
}

} // namespace quorvel
