/*
 * Decides which mounts count as an external drive and whose drive each one is. Paths are
 * normalized before they are compared. Block backing is read from the mount entry alone. A backing
 * device is found through sysfs and /dev under DeviceRoots, so tests can point these at fixture
 * trees. isUsersFileSystem first applies isVisibleTo to the path. It then checks every table entry
 * with the same device number through isAnotherUsers, which walks the mount point's parent folders
 * with an injectable owner lookup.
 */
#include "Shared/RemovableMount.h"

#include "Shared/DiskNames.h"
#include "Shared/FileSystem.h"
#include "Shared/HelperPolicy.h"
#include "Shared/Text.h"

#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quorvel::RemovableMount {

namespace {

std::string currentFolder() {
    std::error_code error;
    const auto here = fs::current_path(error);
    // An unreadable working folder gives "/", so a relative path still becomes absolute.
    return error ? std::string("/") : here.string();
}

bool exists(const std::string& path) {
    std::error_code error;
    // An error, such as a folder that cannot be searched, counts as missing rather than throwing.
    return fs::exists(path, error);
}

// The block device with this device number, by sysfs' link of the number.
std::optional<std::string> deviceNamed(unsigned major, unsigned minor, const DeviceRoots& roots) {
    // sysfs links each major:minor to the device's folder; for a link ending in ".../sdb/sdb1",
    // the name is "sdb1".
    const auto link =
        readLink(roots.sysfs + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor));
    if (!link)
        return std::nullopt;
    const auto name = fs::path(link.path).filename().string();
    // The name must also pass isKernelName and appear under class/block, so a link to anything
    // else names no device.
    if (isKernelName(name) && exists(roots.sysfs + "/class/block/" + name))
        return name;
    return std::nullopt;
}

// The block device a /dev path names: by the node's device number where the node can be read,
// else by its name (a /dev that this process does not see, a fixture tree).
std::optional<std::string> deviceOfNode(const std::string& source, const DeviceRoots& roots) {
    const std::string devPrefix = "/dev/";
    if (!source.starts_with(devPrefix))
        return std::nullopt;
    const std::string relative = source.substr(devPrefix.size());
    const std::string node = roots.dev + "/" + relative;
    struct stat info {};
    // stat follows links such as /dev/disk/by-uuid/... to the real node. A readable node that is
    // not a block device gives none; it never falls back to its name.
    if (::stat(node.c_str(), &info) == 0)
        return S_ISBLK(info.st_mode) ? deviceNamed(major(info.st_rdev), minor(info.st_rdev), roots)
                                     : std::nullopt;
    // This name fallback is reached only when the node could not be stat'ed.
    std::string name = fs::path(relative).filename().string();
    if (isKernelName(name) && exists(roots.sysfs + "/class/block/" + name))
        return name;
    // /dev/mapper/<name>: the device-mapper device whose dm/name it is.
    const std::string mapperPrefix = "mapper/";
    if (relative.starts_with(mapperPrefix)) {
        const auto mapped = relative.substr(mapperPrefix.size());
        std::error_code error;
        // With the error_code overload, a missing class/block folder just ends the loop.
        for (const auto& item : fs::directory_iterator(roots.sysfs + "/class/block", error)) {
            const auto candidate = item.path().filename().string();
            const auto dmName = readFile(item.path().string() + "/dm/name");
            if (dmName && trimmed(*dmName) == mapped)
                return candidate;
        }
    }
    return std::nullopt;
}

// Whether btrfs counts the device as part of a mounted file system of its own.
bool isBtrfsMember(const std::string& device, const DeviceRoots& roots) {
    std::error_code error;
    // Each folder under fs/btrfs lists its member devices under devices/; a missing fs/btrfs
    // folder gives false.
    for (const auto& fsid : fs::directory_iterator(roots.sysfs + "/fs/btrfs", error))
        if (exists(fsid.path().string() + "/devices/" + device))
            return true;
    return false;
}

} // namespace

// For example, "../b/" against "/media/x" becomes "/media/x/../b/", then "/media/b/", then
// "/media/b" once the trailing slash is dropped.
std::string normalized(std::string_view path, std::string_view workingFolder) {
    if (path.empty())
        return {};
    fs::path full(path);
    if (full.is_relative())
        full = fs::path(workingFolder) / full;
    std::string out = full.lexically_normal().string();
    // The size check keeps "/" itself from being emptied.
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

std::string normalized(std::string_view path) {
    return normalized(path, currentFolder());
}

bool isBlockBacked(const MountEntry& entry) {
    return entry.major != 0 || (entry.fsType == "btrfs" && entry.source.starts_with("/dev/"));
}

bool accepts(std::string_view mountPath, bool blockBacked) {
    return blockBacked && HelperPolicy::isPlausibleMountPath(mountPath);
}

bool accepts(const MountEntry& entry) {
    // A mount-table root other than "/" means a bind of one folder, which is rejected before the
    // path is checked.
    return entry.root == "/" && accepts(entry.mountPoint, isBlockBacked(entry));
}

std::optional<std::string> backingDevice(const MountEntry& entry, const DeviceRoots& roots) {
    // A real device number is looked up directly. With major 0, only a btrfs mount with a /dev
    // source goes on, and its device counts only while btrfs lists it as a member.
    if (entry.major != 0)
        return deviceNamed(entry.major, entry.minor, roots);
    if (!isBlockBacked(entry))
        return std::nullopt;
    const auto device = deviceOfNode(entry.source, roots);
    if (device && isBtrfsMember(*device, roots))
        return device;
    return std::nullopt;
}

User currentUser() {
    const uint32_t uid = ::getuid();
    // A uid with no user name gets an empty name.
    return {uid, HelperPolicy::userName(uid).value_or("")};
}

bool isVisibleTo(std::string_view mountPath, const User& user) {
    if (!HelperPolicy::isPlausibleMountPath(mountPath))
        return false;
    if (user.uid == 0)
        return true;
    // /media/<label>: mounted by the system for everyone.
    if (mountPath.starts_with("/media/") && mountPath.find('/', 7) == std::string_view::npos)
        return true;
    return HelperPolicy::isMountedFor(mountPath, user.name);
}

std::optional<uint32_t> folderOwner(const std::string& folder) {
    struct stat info {};
    // lstat does not follow links: a link, or anything that is not a folder, gives none.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    return info.st_uid;
}

bool isAnotherUsers(std::string_view mountPath, const User& user, const FolderOwner& owner) {
    if (user.uid == 0)
        return false;
    // Only a path of removable shape is judged by visibility; any other path falls through to the
    // owner walk.
    if (HelperPolicy::isPlausibleMountPath(mountPath) && !isVisibleTo(mountPath, user))
        return true;
    // The folders the mount point lies in, from the top down; not the mount point itself, whose
    // folder is now the drive's own root.
    if (!mountPath.starts_with('/'))
        return false;
    // For "/home/ann/disk" this checks "/home", then "/home/ann", but not "/home/ann/disk".
    // Folders whose owner is unknown or is root are passed over.
    for (size_t slash = mountPath.find('/', 1); slash != std::string_view::npos;
         slash = mountPath.find('/', slash + 1)) {
        const auto uid = owner(std::string(mountPath.substr(0, slash)));
        if (uid && *uid != 0 && *uid != user.uid)
            return true;
    }
    return false;
}

bool isUsersFileSystem(std::string_view mountPath, const std::vector<MountEntry>& table,
                       const User& user, const FolderOwner& owner) {
    if (!isVisibleTo(mountPath, user))
        return false;
    const MountEntry* at = nullptr;
    for (const auto& entry : table)
        if (entry.mountPoint == mountPath)
            at = &entry; // the last one wins when several are stacked
    if (!at)
        return false;
    // Every mount sharing the device number is checked, including mounts at other paths. One mount
    // that belongs to another user denies the whole file system.
    for (const auto& entry : table)
        if (entry.major == at->major && entry.minor == at->minor &&
            isAnotherUsers(entry.mountPoint, user, owner))
            return false;
    return true;
}

} // namespace quorvel::RemovableMount
