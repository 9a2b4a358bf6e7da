/*
 * Turns mount paths into the removable volumes this user may eject, and groups them by the
 * physical disk they sit on. make filters one path and fills a Volume from the enumerator's
 * resources and the session's disk description. mounted, onDisk and onDiskOf call make over the
 * listed paths, drop volumes on any disk that also carries another user's mount, and sort by name.
 * Each listing reads through one session snapshot when the session offers one, so paths and disk
 * facts agree. The rest formats what a volume shows and hashes all its fields.
 */
#include "Core/Volume.h"

#include "Core/Unicode.h"
#include "Platform/DiskSession.h"
#include "Shared/HelperPolicy.h"
#include "Shared/RemovableMount.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace quorvel {

namespace {

// Only ASCII A–Z change; bytes of multi-byte UTF-8 pass through, which is enough for the format
// kinds compared below.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), lower);
    return text;
}

std::string lastComponent(const std::string& path) {
    // A trailing slash is ignored: "/media/u/STICK/" gives "STICK". A path without a slash comes
    // back whole, and an all-slash path such as "/" comes back as is.
    auto end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return path;
    auto start = path.find_last_of('/', end);
    return path.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

void hashCombine(size_t& seed, size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// The session to read through: a snapshot of it when it gives one.
struct Reading {
    // `frozen` keeps the snapshot alive while `use` points into it; without a snapshot, `use`
    // points at the session itself, which must then outlive the Reading.
    explicit Reading(const DiskSession& session) : frozen(session.snapshot()) {
        use = frozen ? frozen.get() : &session;
    }
    std::shared_ptr<const DiskSession> frozen;
    const DiskSession* use;
};

// The disks that carry a drive mounted for another user: none of their volumes is this user's,
// since ejecting one would unmount the other user's too. A bind of another user's drive shares
// its device, and so its disk. Only mounts of a block device are asked about (whose folders the
// rule may look at).
std::set<std::string> disksOfOthers(const std::vector<std::string>& mountPaths,
                                    const DiskSession& s) {
    std::set<std::string> disks;
    const auto user = s.user();
    // A path with no backing block device is never checked for ownership, and the set records each
    // disk once.
    for (const auto& path : mountPaths)
        if (const auto device = s.diskForVolumePath(path))
            if (RemovableMount::isAnotherUsers(path, user))
                if (auto disk = s.driveDisk(*device))
                    disks.insert(std::move(*disk));
    return disks;
}

bool isOnAny(const Volume& volume, const std::set<std::string>& disks) {
    // A match on either disk name is enough; a volume with neither name is on none of the disks.
    return (volume.physicalDiskBSDName && disks.contains(*volume.physicalDiskBSDName)) ||
           (volume.wholeDiskBSDName && disks.contains(*volume.wholeDiskBSDName));
}

void sortByName(std::vector<Volume>& volumes) {
    // Stable, so volumes whose names compare equal keep the enumerator's order.
    std::stable_sort(volumes.begin(), volumes.end(), [](const Volume& a, const Volume& b) {
        return localizedStandardLess(a.name, b.name);
    });
}

} // namespace

const std::vector<std::string>& Volume::roots() {
    static const std::vector<std::string> roots{"/media/", "/run/media/"};
    return roots;
}

std::optional<Volume> Volume::make(const std::string& mountPath, const VolumeEnumerator& enumerator,
                                   const DiskSession* session) {
    // The shape the helper and the ejector accept too: one or two components below a root; and
    // never another user's drive.
    if (!RemovableMount::isVisibleTo(mountPath, enumerator.user()))
        return std::nullopt;
    auto resources = enumerator.resources(mountPath);
    if (!resources)
        return std::nullopt;
    // Only an explicit true passes as local, and only an explicit true rejects a root file system.
    if (resources->isLocal != true || resources->isRootFileSystem == true)
        return std::nullopt;

    // A failed step leaves the description as far as it got; the volume still counts.
    DiskDescription description;
    if (session) {
        // Only what a block device backs can be ejected (no tmpfs under /media).
        if (!session->isRemovableMount(mountPath))
            return std::nullopt;
        if (auto disk = session->diskForVolumePath(mountPath)) {
            if (auto described = session->describe(*disk))
                description = std::move(*described);
            // The whole disk is set even when describe fails, so the volume can still be grouped
            // by disk.
            description.wholeBSD = session->wholeDisk(*disk);
        }
    }

    const bool isDiskImage = description.deviceModel == std::string("Disk Image");
    // The enumerator's internal flag wins; the disk description is used only when that flag is
    // unknown.
    std::optional<bool> internal = resources->isInternal;
    if (!internal)
        internal = description.deviceInternal;
    // An internal drive passes only as a disk image or when marked ejectable or removable; a drive
    // whose internal flag is unknown everywhere is accepted. Example: internal true, not an image,
    // ejectable unknown, removable false: rejected.
    const bool accepted = internal != true || isDiskImage || resources->isEjectable == true ||
                          resources->isRemovable == true;
    if (!accepted)
        return std::nullopt;

    Volume volume;
    volume.bsdName = description.mediaBSDName;
    // With no name from the enumerator, the folder name is used: "STICK" for "/run/media/u/STICK".
    volume.name = resources->name ? *resources->name : lastComponent(mountPath);
    volume.mountPath = mountPath;
    volume.wholeDiskBSDName = description.wholeBSD;
    std::optional<std::string> physical;
    if (session && volume.bsdName)
        physical = session->physicalWholeDisk(*volume.bsdName);
    // Without a physical disk, the whole disk stands in for grouping; an unknown capacity becomes
    // 0, which summary omits.
    volume.physicalDiskBSDName = physical ? physical : description.wholeBSD;
    volume.sizeBytes = resources->totalCapacity.value_or(0);
    volume.format = friendlyFormat(description.volumeKind, resources->formatDescription);
    volume.isDiskImage = isDiskImage;
    return volume;
}

std::vector<Volume> Volume::mounted(const VolumeEnumerator& enumerator,
                                    const DiskSession* session) {
    std::optional<Reading> reading;
    const VolumeEnumerator* listing = &enumerator;
    if (session) {
        reading.emplace(*session);
        // When the enumerator is the session itself, paths are listed through the same snapshot; a
        // separate enumerator is read live.
        if (&enumerator == static_cast<const VolumeEnumerator*>(session))
            listing = reading->use;
        session = reading->use;
    }
    std::vector<Volume> volumes;
    const auto paths = listing->mountedVolumePaths();
    for (const auto& path : paths)
        if (auto volume = make(path, *listing, session))
            volumes.push_back(std::move(*volume));
    // Filtered after building, because make never builds the other user's mounts; this removes
    // this user's volumes that share their disk.
    if (session)
        if (const auto others = disksOfOthers(paths, *session); !others.empty())
            std::erase_if(volumes, [&](const Volume& v) { return isOnAny(v, others); });
    sortByName(volumes);
    return volumes;
}

std::vector<Volume> Volume::mounted(const DiskSession& session) {
    // The session is both enumerator and disk source, so both are read through one snapshot.
    return mounted(session, &session);
}

namespace {

// Adds the listed volumes of `disk` that `volumes` does not hold yet. Only a volume of this disk
// is read in full.
void addVolumesOf(const std::string& disk, const DiskSession& s,
                  const std::vector<std::string>& paths, std::vector<Volume>& volumes) {
    const auto user = s.user();
    for (const auto& path : paths) {
        // Paths already listed are skipped, so the volume onDiskOf starts with is not added twice.
        if (!RemovableMount::isVisibleTo(path, user) ||
            std::any_of(volumes.begin(), volumes.end(),
                        [&](const Volume& v) { return v.mountPath == path; }))
            continue;
        const auto device = s.diskForVolumePath(path);
        if (!device)
            continue;
        // driveDisk must name this disk before make runs, and make's physical disk must match too;
        // either mismatch skips the path.
        if (s.driveDisk(*device) != disk)
            continue;
        if (auto volume = Volume::make(path, s, &s); volume && volume->physicalDiskBSDName == disk)
            volumes.push_back(std::move(*volume));
    }
    // The whole list is sorted, so in onDiskOf the starting volume moves to its name's place.
    sortByName(volumes);
}

} // namespace

std::vector<Volume> Volume::onDisk(const std::string& disk, const DiskSession& session) {
    const Reading reading(session);
    std::vector<Volume> volumes;
    const auto paths = reading.use->mountedVolumePaths();
    // A disk that also carries another user's mount gives no volumes at all, even for the mounts
    // that are this user's.
    if (disksOfOthers(paths, *reading.use).contains(disk))
        return volumes;
    addVolumesOf(disk, *reading.use, paths, volumes);
    return volumes;
}

std::vector<Volume> Volume::onDiskOf(const std::string& mountPath, const DiskSession& session) {
    const Reading reading(session);
    const DiskSession& s = *reading.use;
    auto volume = make(mountPath, s, &s);
    if (!volume)
        return {};
    const auto paths = s.mountedVolumePaths();
    // The same rule as onDisk: a volume this user mounted is still refused when its disk carries
    // another user's mount.
    if (isOnAny(*volume, disksOfOthers(paths, s)))
        return {};
    std::vector<Volume> volumes = {*volume};
    // Without a disk it is a drive of its own (grouped by its mount path).
    if (volume->physicalDiskBSDName)
        addVolumesOf(*volume->physicalDiskBSDName, s, paths, volumes);
    return volumes;
}

std::string Volume::friendlyFormat(const std::optional<std::string>& daKind,
                                   const std::optional<std::string>& localized) {
    if (!daKind)
        return localized.value_or("");
    // Kinds compare ignoring ASCII case, so "ExFAT" and "exfat" both give "ExFAT".
    const auto kind = lowered(*daKind);
    if (kind == "exfat")
        return "ExFAT";
    if (kind == "apfs")
        return "APFS";
    if (kind == "hfs")
        return "HFS+";
    if (kind == "msdos") {
        // A FAT12 or FAT16 stick is not FAT32; the description names the size when it is known.
        for (const char* size : {"FAT12", "FAT16", "FAT32"})
            if (localized && localized->find(size) != std::string::npos)
                return size;
        return "FAT32";
    }
    if (kind == "ntfs")
        return "NTFS";
    // An unknown kind shows the enumerator's text if there is one, otherwise the raw kind.
    return localized ? *localized : *daKind;
}

std::string Volume::summary() const {
    std::vector<std::string> parts;
    // Parts are joined with " · "; 2,500,000,000 bytes of ExFAT give "2.5 GB · ExFAT".
    if (sizeBytes >= 1)
        parts.push_back(formatByteCount(sizeBytes));
    std::string formatPart = format;
    if (isDiskImage)
        formatPart = format.empty() ? "Disk image" : format + " disk image";
    if (!formatPart.empty())
        parts.push_back(formatPart);
    std::string text;
    for (const auto& part : parts)
        text += (text.empty() ? "" : " · ") + part;
    return text;
}

std::string collationLocale() {
    // The first variable that is set and non-empty wins; none gives the empty name, which collate
    // treats as root order.
    for (const char* variable : {"LC_ALL", "LC_COLLATE", "LANG"})
        if (const char* value = std::getenv(variable); value && *value)
            return value;
    return {};
}

int localizedStandardCompare(std::string_view a, std::string_view b, const std::string& locale) {
    if (const auto order = Unicode::collate(a, b, locale))
        return *order;
    // Without ICU, texts order by their bytes, and case counts.
    const int order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

int localizedStandardCompare(std::string_view a, std::string_view b) {
    // The locale is read on first use only; later environment changes do not affect the order.
    static const std::string locale = collationLocale();
    return localizedStandardCompare(a, b, locale);
}

std::string formatByteCount(int64_t bytes) {
    // Below 1000, including 0 and negatives, the count stays in bytes, and "1 byte" is the only
    // singular.
    if (bytes == 1)
        return "1 byte";
    if (bytes < 1000)
        return std::to_string(bytes) + " bytes";
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000.0;
    size_t unit = 0;
    auto places = [](size_t u) { return u == 0 ? 0 : u == 1 ? 1 : 2; };
    auto rounded = [&](double v, size_t u) {
        const double scale = std::pow(10.0, places(u));
        return std::round(v * scale) / scale;
    };
    // The unit is chosen after rounding: 999,999 bytes are 999.999 KB, which rounds to 1000, so
    // they move on to 1.0 MB, printed "1 MB". EB is the last unit, however large the value.
    while (unit + 1 < std::size(units) && rounded(value, unit) >= 1000.0) {
        value /= 1000.0;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", places(unit), rounded(value, unit));
    std::string number = text;
    // Drop trailing zeros of the fraction ("2.50" -> "2.5", "2.00" -> "2").
    if (number.find('.') != std::string::npos) {
        number.erase(number.find_last_not_of('0') + 1);
        if (number.back() == '.')
            number.pop_back();
    }
    return number + " " + units[unit];
}

} // namespace quorvel

size_t std::hash<quorvel::Volume>::operator()(const quorvel::Volume& volume) const noexcept {
    // Every field takes part in a fixed order, and an absent text adds a fixed constant instead of
    // a text hash, so volumes with equal fields hash alike.
    size_t seed = 0;
    std::hash<std::string> text;
    auto optionalText = [&](const std::optional<std::string>& value) {
        return value ? text(*value) : size_t(0x5bd1e995);
    };
    quorvel::hashCombine(seed, text(volume.name));
    quorvel::hashCombine(seed, text(volume.mountPath));
    quorvel::hashCombine(seed, optionalText(volume.bsdName));
    quorvel::hashCombine(seed, optionalText(volume.wholeDiskBSDName));
    quorvel::hashCombine(seed, optionalText(volume.physicalDiskBSDName));
    quorvel::hashCombine(seed, std::hash<int64_t>()(volume.sizeBytes));
    quorvel::hashCombine(seed, text(volume.format));
    quorvel::hashCombine(seed, std::hash<bool>()(volume.isDiskImage));
    return seed;
}
