#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

class DiskSession;
class VolumeEnumerator;

// One mounted file system that the user may eject. Identity is the mount path; equality covers
// every field.
class Volume {
public:
    std::string name;                               // label, else the mount path's last component
    std::string mountPath;                          // always below one of `roots`
    std::optional<std::string> bsdName;             // kernel name of its own device ("sdb1")
    std::optional<std::string> wholeDiskBSDName;    // the whole disk of that device ("sdb")
    std::optional<std::string> physicalDiskBSDName; // the physical disk under any stacking
    int64_t sizeBytes = 0;                          // total capacity; 0 when unknown
    std::string format;                             // display name of the file system; may be ""
    bool isDiskImage = false;                       // device model is exactly "Disk Image"

    bool operator==(const Volume&) const = default;

    // Folders under which removable drives are mounted: /media/<label>, /media/<user>/<label>,
    // /run/media/<user>/<label>.
    static const std::vector<std::string>& roots(); // "/media/", "/run/media/"

    // The volume mounted at `mountPath` when it passes the filter (a removable-media mount path
    // with a block device behind it, local, not the root file system, not an internal fixed
    // disk). `session` absent: the filter rests on the path and the enumerator's resource values
    // alone and the disk fields stay empty.
    static std::optional<Volume> make(const std::string& mountPath,
                                      const VolumeEnumerator& enumerator,
                                      const DiskSession* session);
    // Every listed volume that `make` accepts, sorted by name (stable).
    static std::vector<Volume> mounted(const VolumeEnumerator& enumerator,
                                       const DiskSession* session);
    // Shorthand for a session that also enumerates (every real one does).
    static std::vector<Volume> mounted(const DiskSession& session);

    // Display name of a file system from its volume kind ("msdos", "exfat", ...) and the
    // platform's description of it.
    static std::string friendlyFormat(const std::optional<std::string>& daKind,
                                      const std::optional<std::string>& localized);

    // "16.8 MB · ExFAT", "2 GB · ext4 disk image", "Disk image", or "".
    std::string summary() const;
};

// The Finder-like name order: case-insensitive, digit runs compared by value ("Disk 9" before
// "Disk 10", "alpha" before "Beta"). Names equal under this order are equivalent.
int localizedStandardCompare(std::string_view a, std::string_view b);
inline bool localizedStandardLess(std::string_view a, std::string_view b) {
    return localizedStandardCompare(a, b) < 0;
}

// A byte count in the file count style, decimal units: "1 byte", "999 bytes", "16 KB",
// "16.8 MB", "1.23 GB".
std::string formatByteCount(int64_t bytes);

} // namespace quorvel

template <> struct std::hash<quorvel::Volume> {
    size_t operator()(const quorvel::Volume& volume) const noexcept;
};
