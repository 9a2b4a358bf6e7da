#pragma once

#include "Core/Volume.h"

#include <functional>
#include <string>
#include <vector>

namespace quorvel {

// The volumes of one physical disk: the unit the user ejects. Never empty.
class Drive {
public:
    std::string id;              // physical disk, else whole disk, else mount path of its volumes
    std::vector<Volume> volumes; // sorted by name

    // Sorts `volumes` by name (stable). `volumes` must not be empty.
    Drive(std::string id, std::vector<Volume> volumes);

    bool operator==(const Drive&) const = default;

    // One drive per physical disk, in the order each disk is first seen.
    static std::vector<Drive> group(const std::vector<Volume>& volumes);
    // The grouping key of a volume.
    static const std::string& key(const Volume& volume);

    // "", "A", "A and B", "A, B, and C".
    static std::string listNames(const std::vector<std::string>& names);

    std::string name() const; // listNames of the volume names
    const std::string& mountPath() const { return volumes.front().mountPath; }
    std::vector<std::string> mountPaths() const;
    const std::string& format() const { return volumes.front().format; }
    bool isDiskImage() const;
    // The volume's summary for one volume; "2 volumes on one disk · APFS, ExFAT" for more.
    std::string summary() const;
};

} // namespace quorvel

template <> struct std::hash<quorvel::Drive> {
    size_t operator()(const quorvel::Drive& drive) const noexcept;
};
