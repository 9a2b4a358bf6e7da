#pragma once

#include "Shared/Holder.h"
#include "Shared/MountTable.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// A file system by its device number as the mount table gives it, where it is mounted, and the
// mounts of other file systems below those places.
struct FileSystemPlaces {
    unsigned major = 0, minor = 0;
    std::vector<std::string> mountPaths;
    std::vector<std::string> otherMountsBelow;
    bool operator==(const FileSystemPlaces&) const = default;
};

// What processes hold on a file system that lsof, which matches one device number per path,
// misses there: btrfs gives each subvolume a device number of its own, and a mapped file shows the
// file system's. The app's own scan and the root helper's both look here.
namespace FileSystemFiles {

// The btrfs file systems mounted at any of `mountPaths`, each with its places.
std::vector<FileSystemPlaces> btrfsPlaces(const std::vector<std::string>& mountPaths,
                                          const std::vector<MountEntry>& table);

// Records like lsof's (descriptors, "cwd", "rtd", "txt", "mem") of the processes whose entries
// can be read, from one walk of /proc for all the file systems.
std::vector<LsofProcess> find(const std::vector<FileSystemPlaces>& places,
                              const std::string& procRoot = "/proc");

// Adds the files of `extra` that `records` lacks to the record of the same pid, or as a record of
// its own; `ownPid`'s are left out. True when anything was added.
bool merge(std::vector<LsofProcess>& records, std::vector<LsofProcess> extra, int32_t ownPid);

// Records as lsof's field output, which LsofParser::parse reads back as they are.
std::string lsofText(const std::vector<LsofProcess>& records);

// What the link of lsof's descriptor field ("cwd", "rtd", "txt", a number) in the process's
// folder names; none for an entry without a link of its own (a mapped file) or one not readable.
std::optional<std::string> linkTarget(const std::string& procRoot, int32_t pid,
                                      std::string_view fd);

// The name a printed name that can mean two is (LsofParser::NameCheck): the process's own link
// when it was read and fits, else the first reading that exists here; none to take every caret as
// it stands.
std::optional<std::string> trueName(std::string_view printed,
                                    const std::optional<std::string>& linkTarget);

} // namespace FileSystemFiles

} // namespace quorvel
