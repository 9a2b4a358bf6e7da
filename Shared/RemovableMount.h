#pragma once

#include "Shared/MountTable.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The one rule for what counts as an external drive's mount, shared by the drive list, the
// ejector and the helper's path check, and the one way a mount path from a user is read.
namespace RemovableMount {

// A path compared as a path: made absolute against `workingFolder`, with "." and ".." components,
// repeated slashes and a trailing slash resolved lexically. Empty stays empty.
std::string normalized(std::string_view path, std::string_view workingFolder);
// The same against the process's working folder.
std::string normalized(std::string_view path);

// Whether a block device backs a mount: a block device number (never major 0), or for file
// systems with anonymous device numbers (btrfs) a /dev node as the source. tmpfs, network and
// virtual file systems have neither. Read from the entry alone, so a device that went away
// meanwhile still counts.
bool isBlockBacked(const MountEntry& entry);

// The rule: a mount an external drive may have. The path has the shape of a removable-media
// mount (/media/<label>, /media/<user>/<label>, /run/media/<user>/<label>) and a block device
// backs it.
bool accepts(std::string_view mountPath, bool blockBacked);
inline bool accepts(const MountEntry& entry) {
    return accepts(entry.mountPoint, isBlockBacked(entry));
}

} // namespace RemovableMount

} // namespace quorvel
