#include "Core/Volume.h"

#include "Platform/DiskSession.h"
#include "Shared/HelperPolicy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quorvel {

namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), lower);
    return text;
}

std::string lastComponent(const std::string& path) {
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

} // namespace

const std::vector<std::string>& Volume::roots() {
    static const std::vector<std::string> roots{"/media/", "/run/media/"};
    return roots;
}

std::optional<Volume> Volume::make(const std::string& mountPath, const VolumeEnumerator& enumerator,
                                   const DiskSession* session) {
    // The shape the helper and the ejector accept too: one or two components below a root.
    if (!HelperPolicy::isPlausibleMountPath(mountPath))
        return std::nullopt;
    auto resources = enumerator.resources(mountPath);
    if (!resources)
        return std::nullopt;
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
            description.wholeBSD = session->wholeDisk(*disk);
        }
    }

    const bool isDiskImage = description.deviceModel == std::string("Disk Image");
    std::optional<bool> internal = resources->isInternal;
    if (!internal)
        internal = description.deviceInternal;
    const bool accepted = internal != true || isDiskImage || resources->isEjectable == true ||
                          resources->isRemovable == true;
    if (!accepted)
        return std::nullopt;

    Volume volume;
    volume.bsdName = description.mediaBSDName;
    volume.name = resources->name ? *resources->name : lastComponent(mountPath);
    volume.mountPath = mountPath;
    volume.wholeDiskBSDName = description.wholeBSD;
    std::optional<std::string> physical;
    if (session && volume.bsdName)
        physical = session->physicalWholeDisk(*volume.bsdName);
    volume.physicalDiskBSDName = physical ? physical : description.wholeBSD;
    volume.sizeBytes = resources->totalCapacity.value_or(0);
    volume.format = friendlyFormat(description.volumeKind, resources->localizedFormatDescription);
    volume.isDiskImage = isDiskImage;
    return volume;
}

std::vector<Volume> Volume::mounted(const VolumeEnumerator& enumerator,
                                    const DiskSession* session) {
    std::vector<Volume> volumes;
    for (const auto& path : enumerator.mountedVolumePaths())
        if (auto volume = make(path, enumerator, session))
            volumes.push_back(std::move(*volume));
    std::stable_sort(volumes.begin(), volumes.end(), [](const Volume& a, const Volume& b) {
        return localizedStandardLess(a.name, b.name);
    });
    return volumes;
}

std::vector<Volume> Volume::mounted(const DiskSession& session) {
    return mounted(session, &session);
}

std::string Volume::friendlyFormat(const std::optional<std::string>& daKind,
                                   const std::optional<std::string>& localized) {
    if (!daKind)
        return localized.value_or("");
    const auto kind = lowered(*daKind);
    if (kind == "exfat")
        return "ExFAT";
    if (kind == "apfs")
        return "APFS";
    if (kind == "hfs")
        return "Mac OS Extended";
    if (kind == "msdos")
        return "FAT32";
    if (kind == "ntfs")
        return "NTFS";
    return localized ? *localized : *daKind;
}

std::string Volume::summary() const {
    std::vector<std::string> parts;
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

int localizedStandardCompare(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            // Compare digit runs by value: skip leading zeros, then the longer run is larger.
            size_t si = i, sj = j;
            while (si < a.size() && a[si] == '0')
                ++si;
            while (sj < b.size() && b[sj] == '0')
                ++sj;
            size_t ei = si, ej = sj;
            while (ei < a.size() && isDigit(a[ei]))
                ++ei;
            while (ej < b.size() && isDigit(b[ej]))
                ++ej;
            if (ei - si != ej - sj)
                return ei - si < ej - sj ? -1 : 1;
            if (int c = a.substr(si, ei - si).compare(b.substr(sj, ej - sj)); c != 0)
                return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        const auto ca = static_cast<unsigned char>(lower(a[i]));
        const auto cb = static_cast<unsigned char>(lower(b[j]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

std::string formatByteCount(int64_t bytes) {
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
