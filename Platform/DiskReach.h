#pragma once

#include "Shared/MountTable.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <tuple>
#include <vector>

namespace quorvel {

// The reading of what the kernel shows about who reaches a disk: mount tables of other views,
// /proc/swaps, overlay options, memory maps and io_uring's fdinfo. Plain functions over texts, so
// that recorded inputs test them; LinuxDiskControl::look makes the reads.
namespace DiskReach {

// Where an unmount in this view travels: for each of the disk's mounts here, the peer group of
// its parent and its place below that parent. Mounts in other views follow only through their
// parent; a mount shared under a private parent stays where it was copied to.
struct UnmountReach {
    // (peer group of the parent, the parent's root, the mount's path below the parent)
    std::set<std::tuple<std::string, std::string, std::string>> places;
};
UnmountReach unmountReach(const std::vector<MountEntry>& table,
                          const std::function<bool(const MountEntry&)>& isDisks);

// The peer groups every table read so far receives from ("shared:5 master:1": 5 follows 1), so
// that a chain of followers is followed to its end.
class PeerGroups {
public:
    void learn(const std::vector<MountEntry>& table);
    // The groups a mount receives from: its own, the one it follows, and theirs in turn.
    std::set<std::string> sources(const MountEntry& entry) const;

private:
    std::map<std::string, std::string> masterOf_;
};

// The mounts of the disk in another view's `table` that stay when this view unmounts it: those
// whose parent does not receive this view's unmount, and those that have mounts of their own
// inside them (the kernel leaves such a copy in place).
std::vector<const MountEntry*> staying(const std::vector<MountEntry>& table,
                                       const std::function<bool(const MountEntry&)>& isDisks,
                                       const UnmountReach& reach, const PeerGroups& groups);

// The inode of the mount namespace that an nsfs mount keeps ("mnt:[4026532311]"); absent for any
// other mount, and for namespaces of other kinds.
std::optional<uint64_t> keptNamespace(const MountEntry& entry);
// The same for the target of a /proc/<pid>/fd link ("mnt:[4026532311]").
std::optional<uint64_t> namespaceOfLink(std::string_view link);

// The folders an overlay mount is made of, as its options give them (lower, upper, work and data
// folders), escapes undone; empty for any other mount. A folder given relative to the mounting
// program's working folder is left out: where it is cannot be told any more.
std::vector<std::string> overlayFolders(const MountEntry& entry);

// One line of /proc/swaps.
struct SwapArea {
    std::string path;      // escapes undone, without the kernel's " (deleted)"
    bool isDevice = false; // a partition or whole device, not a file
    uint64_t sizeKiB = 0;
};
std::vector<SwapArea> swapAreas(std::string_view text);

// One line of /proc/<pid>/maps that maps a file.
struct MappedFile {
    std::string_view range; // "7f00-7f01", the name of its /proc/<pid>/map_files entry
    dev_t device = 0;       // the device number of its file system
    uint64_t inode = 0;
    std::string_view path; // as the kernel writes it, " (deleted)" kept
};
// Calls `each` for every mapped file of a maps text, until it answers false.
void forEachMappedFile(std::string_view text, const std::function<bool(const MappedFile&)>& each);

// The files an io_uring instance has registered, from the fdinfo of its descriptor: their paths,
// escapes undone, without the kernel's " (deleted)".
std::vector<std::string> ringFiles(std::string_view fdinfo);

// The inode of the socket that listens at `path`, from the text of /proc/net/unix; absent when
// nothing listens there.
std::optional<uint64_t> listeningSocket(std::string_view unixSockets, std::string_view path);

// A path as the kernel writes it for a file that is gone: its text without " (deleted)".
std::string withoutDeletedMark(std::string path);

} // namespace DiskReach

} // namespace quorvel
