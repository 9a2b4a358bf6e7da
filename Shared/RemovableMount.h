#pragma once

#include "Shared/MountTable.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The one rule for what counts as an external drive's mount, shared by the drive list, the
// ejector and the helper's path check, and the one way a mount path from a user is read.
namespace RemovableMount {

// A path compared as a path: made absolute against `workingFolder`, with "." and ".." components,
// repeated slashes and a trailing slash resolved lexically. Empty stays empty.
std::string normalized(std::string_view path, std::string_view workingFolder);
// The same against the process's working folder.
std::string normalized(std::string_view path);

// Whether a block device backs a mount, from the entry alone (so a device that went away
// meanwhile still counts): the kernel's own device number (never major 0; FUSE mounts other than
// fuseblk always have major 0), or a btrfs whose source is a /dev node (btrfs gives every mount an
// anonymous number). The source text alone is never enough: any FUSE mount can claim a /dev path,
// and only the kernel can make a btrfs mount.
bool isBlockBacked(const MountEntry& entry);

// The rule: a mount an external drive may have. The path has the shape of a removable-media
// mount (/media/<label>, /media/<user>/<label>, /run/media/<user>/<label>), a block device backs
// it, and the whole file system is mounted there (mount-table root "/"; a bind of one of its
// folders is no drive).
bool accepts(std::string_view mountPath, bool blockBacked);
bool accepts(const MountEntry& entry);

// Where the block devices are looked up; tests point these at fixture trees.
struct DeviceRoots {
    std::string sysfs = "/sys";
    std::string dev = "/dev";
};

// Kernel name of the block device that backs a mount ("sdb1", "dm-0", "loop3"); absent when none
// does or it is gone. The mount's device number names it; for btrfs, whose numbers are anonymous,
// the /dev node of its source (by its device number, st_rdev) names it, and only when btrfs lists
// that device as one of a mounted file system's own.
std::optional<std::string> backingDevice(const MountEntry& entry, const DeviceRoots& roots = {});

// Who looks at the drives: a user id and that user's login name (empty when it has none).
struct User {
    uint32_t uid = 0;
    std::string name;
    bool operator==(const User&) const = default;
};
// The user this process runs as (its real user id).
User currentUser();

// Whose drives: root sees every drive; anyone else sees the machine-wide ones (/media/<label>,
// one component) and those the desktop mounted for them (/media/<name>/<label>,
// /run/media/<name>/<label>), never another user's. False for a path of no removable shape.
bool isVisibleTo(std::string_view mountPath, const User& user);

// Who owns a folder, looked at without following a link; none when it cannot be looked at.
using FolderOwner = std::function<std::optional<uint32_t>(const std::string& folder)>;
std::optional<uint32_t> folderOwner(const std::string& folder);

// A mount made for someone else (never for root): a removable-media path that is not visible to
// the user, or a mount point anywhere inside a folder that belongs to another user who is not
// root (a bind into their home). A mount elsewhere (a bind under /mnt) is nobody's.
bool isAnotherUsers(std::string_view mountPath, const User& user,
                    const FolderOwner& owner = folderOwner);

// The owner rule, one for the helper, the drive list and the ejector: a drive is the user's only
// when no mount of its file system, anywhere, is another user's (root: every drive is).
// `mountPath` must be listed in `table`; the file system is known by the kernel's device number
// of the mount, which every mount of one file system shares (binds and btrfs subvolumes too).
bool isUsersFileSystem(std::string_view mountPath, const std::vector<MountEntry>& table,
                       const User& user, const FolderOwner& owner = folderOwner);

} // namespace RemovableMount

} // namespace quorvel
