#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// One line of a mountinfo file (/proc/<pid>/mountinfo).
struct MountEntry {
    int mountId = 0;
    int parentId = 0;
    unsigned major = 0, minor = 0;
    std::string root;       // the folder of the file system mounted there: "/" for all of it
    std::string mountPoint; // unescaped
    std::string options;    // per-mount options
    std::string fsType;     // "ext4", "fuseblk", ...
    std::string source;     // "/dev/sdb1"
    // How mounts propagate to and from it ("shared:3", "master:1", "propagate_from:1").
    std::vector<std::string> propagation;
    std::string superOptions; // the file system's own options, escapes kept ("lowerdir=/a")
    bool operator==(const MountEntry&) const = default;
};

namespace MountTable {

// The lines of a mountinfo text in the kernel's order; malformed lines are skipped.
std::vector<MountEntry> parse(std::string_view text);
// The mount table in that file; empty when it cannot be read.
std::vector<MountEntry> read(const std::string& path = "/proc/self/mountinfo");
// Undoes the kernel's "\040"-style escapes of blanks, tabs, line feeds and backslashes.
std::string unescape(std::string_view field);

} // namespace MountTable

} // namespace quorvel
