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
    // Every listed volume that `make` accepts, sorted by name (stable). One enumeration reads the
    // system's mount table once.
    static std::vector<Volume> mounted(const VolumeEnumerator& enumerator,
                                       const DiskSession* session);
    // Shorthand for a session that also enumerates (every real one does).
    static std::vector<Volume> mounted(const DiskSession& session);
    // The listed volumes whose physical disk is `disk`, sorted by name, found without reading any
    // other drive's volumes.
    static std::vector<Volume> onDisk(const std::string& disk, const DiskSession& session);
    // The volume mounted at `mountPath` and the other listed volumes of its physical disk, sorted
    // by name: what `mounted` would group into its drive. Empty when `make` does not accept the
    // path.
    static std::vector<Volume> onDiskOf(const std::string& mountPath, const DiskSession& session);

    // Display name of a file system from its volume kind ("msdos", "exfat", ...) and the
    // platform's description of it.
    static std::string friendlyFormat(const std::optional<std::string>& daKind,
                                      const std::optional<std::string>& localized);

    // "16.8 MB · ExFAT", "2 GB · ext4 disk image", "Disk image", or "".
    std::string summary() const;
};

// The order names are shown in: the user's language's collation (ICU), case-insensitive, digit
// runs compared by value ("Disk 9" before "Disk 10", "alpha" before "Beta", "Ärger" between
// "apple" and "Zebra" in English). Names equal under this order are equivalent.
int localizedStandardCompare(std::string_view a, std::string_view b);
// The same in a given locale ("de_DE.UTF-8", "sv_SE"; "", "C" and "POSIX" give the root order).
int localizedStandardCompare(std::string_view a, std::string_view b, const std::string& locale);
inline bool localizedStandardLess(std::string_view a, std::string_view b) {
    return localizedStandardCompare(a, b) < 0;
}
// The locale names are sorted in: the first of LC_ALL, LC_COLLATE and LANG that is set, as the C
// library chooses the collation category's.
std::string collationLocale();

// A byte count in the file count style, decimal units: "1 byte", "999 bytes", "16 KB",
// "16.8 MB", "1.23 GB".
std::string formatByteCount(int64_t bytes);

} // namespace quorvel

template <> struct std::hash<quorvel::Volume> {
    size_t operator()(const quorvel::Volume& volume) const noexcept;
};
