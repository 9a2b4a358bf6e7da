/*
 * Groups volumes into drives by the disk they sit on, and derives each drive's display text from
 * its volumes. group keys every volume with key and keeps disks in first-seen order. The
 * constructor sorts the volumes by name, so name, mountPaths and summary all read them in that
 * order.
 */
#include "Core/Drive.h"

#include <algorithm>
#include <map>
#include <utility>

namespace quorvel {

Drive::Drive(std::string id, std::vector<Volume> volumes)
    : id(std::move(id)), volumes(std::move(volumes)) {
    // Stable, so volumes whose names compare equal keep the order in which group collected them.
    std::stable_sort(
        this->volumes.begin(), this->volumes.end(),
        [](const Volume& a, const Volume& b) { return localizedStandardLess(a.name, b.name); });
}

// A volume with neither disk name is keyed by its own mount path, so it usually forms a drive of
// its own.
const std::string& Drive::key(const Volume& volume) {
    if (volume.physicalDiskBSDName)
        return *volume.physicalDiskBSDName;
    if (volume.wholeDiskBSDName)
        return *volume.wholeDiskBSDName;
    return volume.mountPath;
}

std::vector<Drive> Drive::group(const std::vector<Volume>& volumes) {
    std::vector<std::string> order;
    std::map<std::string, std::vector<Volume>> byKey;
    for (const auto& volume : volumes) {
        const auto& k = key(volume);
        // try_emplace adds an empty list only for a new key. order records keys as first seen,
        // because the map iterates in key order.
        auto [it, added] = byKey.try_emplace(k);
        if (added)
            order.push_back(k);
        it->second.push_back(volume);
    }
    std::vector<Drive> drives;
    drives.reserve(order.size());
    for (auto& k : order)
        drives.emplace_back(k, std::move(byKey[k]));
    return drives;
}

std::string Drive::listNames(const std::vector<std::string>& names) {
    switch (names.size()) {
    case 0:
        return "";
    case 1:
        return names[0];
    case 2:
        return names[0] + " and " + names[1];
    default: {
        std::string text;
        // For {A, B, C} this appends "A, " and "B, ", then returns "A, B, and C".
        for (size_t i = 0; i + 1 < names.size(); ++i)
            text += names[i] + ", ";
        return text + "and " + names.back();
    }
    }
}

std::string Drive::name() const {
    std::vector<std::string> names;
    for (const auto& volume : volumes)
        names.push_back(volume.name);
    return listNames(names);
}

std::vector<std::string> Drive::mountPaths() const {
    std::vector<std::string> paths;
    for (const auto& volume : volumes)
        paths.push_back(volume.mountPath);
    return paths;
}

bool Drive::isDiskImage() const {
    return std::any_of(volumes.begin(), volumes.end(),
                       [](const Volume& volume) { return volume.isDiskImage; });
}

std::string Drive::summary() const {
    if (volumes.size() == 1)
        return volumes.front().summary();
    std::string text = std::to_string(volumes.size()) + " volumes on one disk";
    std::vector<std::string> formats;
    // Each non-empty format appears once, in volume order. For example, APFS, APFS, ExFAT gives "
    // · APFS, ExFAT".
    for (const auto& volume : volumes)
        if (!volume.format.empty() &&
            std::find(formats.begin(), formats.end(), volume.format) == formats.end())
            formats.push_back(volume.format);
    for (size_t i = 0; i < formats.size(); ++i)
        text += (i == 0 ? " · " : ", ") + formats[i];
    return text;
}

} // namespace quorvel

size_t std::hash<quorvel::Drive>::operator()(const quorvel::Drive& drive) const noexcept {
    size_t seed = std::hash<std::string>()(drive.id);
    for (const auto& volume : drive.volumes)
        seed ^= std::hash<quorvel::Volume>()(volume) + 0x9e3779b97f4a7c15ULL + (seed << 6) +
                (seed >> 2);
    return seed;
}
