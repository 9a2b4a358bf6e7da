/*
 * A scriptable DiskControl for unit tests. The requests flush, makeReadOnly, unmountWhole and
 * eject are recorded in calls_ and answered by the matching on* function, or succeed when it is
 * unset. Queries read the public maps and sets under mutex_. look combines the mount points,
 * kernelHoldsOf, cutShortOf and then onReach. After a default eject, hasMedium reports the disk as
 * having no medium.
 */
#pragma once

#include "Platform/DiskControl.h"
#include "tests/support/RecordedCalls.h"

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quorvel {

// A scriptable DiskControl for unit tests: every request is recorded, and the answers come from
// the functions set here (by default the system agrees).
class FakeDiskControl final : public DiskControl {
public:
    struct Call {
        std::string op; // "flush", "readOnly", "unmount", "eject"
        std::string disk;
        bool force = false;
        // Memberwise equality lets a test compare calls() with an expected list.
        bool operator==(const Call&) const = default;
    };

    std::function<std::error_code(const std::string& disk, bool force)> onUnmount;
    std::function<std::error_code(const std::string& disk)> onEject;
    std::function<std::error_code(const std::string& disk)> onMakeReadOnly;
    std::map<std::string, std::vector<std::string>> mounted;       // disk -> mountedDevices
    std::set<std::string> withoutMedium;                           // hasMedium() false
    std::map<std::string, std::vector<std::string>> mountPointsOf; // disk -> mountPoints
    std::map<std::string, std::vector<uint64_t>> fileSystemsOf;    // disk -> fileSystemIds
    std::map<uint64_t, std::vector<DiskUser>> usersOfFileSystem;   // id -> usersOf
    std::function<std::error_code(const std::string& disk)> onFlush;
    std::map<std::string, DiskKind> kinds; // else by name: loopN, srN, mmcblkN, removable
    // The holds a look finds: these, then what onReach answers (called again on every look, so
    // a test can let go in between).
    std::map<std::string, std::vector<DiskHold>> kernelHoldsOf;
    std::function<std::vector<DiskHold>(const std::string& disk)> onReach;
    std::map<std::string, std::string> cutShortOf; // a look that could not be made whole
    std::set<std::string> claimed;                 // isClaimed() true
    std::set<std::string> claimUnknown;            // isClaimed() cannot tell

    bool hasMedium(const std::string& disk) override {
        std::lock_guard lock(mutex_);
        // A disk counts as having a medium unless it is listed in withoutMedium.
        return withoutMedium.count(disk) == 0;
    }

    std::error_code flush(const std::string& disk) override {
        calls_.add({"flush", disk, false});
        // An empty error_code means success.
        return onFlush ? onFlush(disk) : std::error_code();
    }

    // Entries in kinds take priority; otherwise "loop3" gives loop, "sr0" gives optical, "mmcblk0"
    // gives cardReader and "sdb" gives removable.
    DiskKind kindOf(const std::string& disk) override {
        std::lock_guard lock(mutex_);
        if (const auto it = kinds.find(disk); it != kinds.end())
            return it->second;
        if (disk.starts_with("loop"))
            return DiskKind::loop;
        if (disk.starts_with("sr"))
            return DiskKind::optical;
        return disk.starts_with("mmcblk") ? DiskKind::cardReader : DiskKind::removable;
    }

    DiskLook look(const std::string& disk) override {
        DiskLook out;
        // mountPoints takes mutex_ itself, so it is called before the lock below; std::mutex is
        // not recursive and locking twice would deadlock.
        out.mountPoints = mountPoints(disk);
        {
            std::lock_guard lock(mutex_);
            if (const auto it = kernelHoldsOf.find(disk); it != kernelHoldsOf.end())
                out.holds = it->second;
            if (const auto it = cutShortOf.find(disk); it != cutShortOf.end())
                out.cutShort = it->second;
        }
        // onReach runs after the lock is released, so a callback that calls back into this fake
        // does not deadlock. Its holds follow those in kernelHoldsOf.
        if (onReach)
            for (auto& hold : onReach(disk))
                out.holds.push_back(std::move(hold));
        return out;
    }

    std::optional<bool> isClaimed(const std::string& disk) override {
        std::lock_guard lock(mutex_);
        // claimUnknown is checked first, so it wins over claimed for the same disk.
        if (claimUnknown.count(disk))
            return std::nullopt;
        return claimed.count(disk) > 0;
    }

    std::error_code makeReadOnly(const std::string& disk) override {
        calls_.add({"readOnly", disk, false});
        return onMakeReadOnly ? onMakeReadOnly(disk) : std::error_code();
    }

    std::vector<uint64_t> fileSystemIds(const std::string& disk) override {
        std::lock_guard lock(mutex_);
        const auto it = fileSystemsOf.find(disk);
        return it == fileSystemsOf.end() ? std::vector<uint64_t>{} : it->second;
    }

    std::vector<DiskUser> usersOf(const std::vector<uint64_t>& ids) override {
        std::lock_guard lock(mutex_);
        std::vector<DiskUser> out;
        // Users are added in the order of ids; an unknown id adds nothing, and a repeated id
        // repeats its users.
        for (const auto id : ids)
            if (const auto it = usersOfFileSystem.find(id); it != usersOfFileSystem.end())
                out.insert(out.end(), it->second.begin(), it->second.end());
        return out;
    }

    std::vector<std::string> mountedDevices(const std::string& disk) override {
        std::lock_guard lock(mutex_);
        const auto it = mounted.find(disk);
        return it == mounted.end() ? std::vector<std::string>{} : it->second;
    }

    std::vector<std::string> mountPoints(const std::string& disk) override {
        std::lock_guard lock(mutex_);
        const auto it = mountPointsOf.find(disk);
        return it == mountPointsOf.end() ? std::vector<std::string>{} : it->second;
    }

    std::error_code unmountWhole(const std::string& disk, bool force) override {
        calls_.add({"unmount", disk, force});
        return onUnmount ? onUnmount(disk, force) : std::error_code();
    }

    // By default the disk goes, and with it its medium.
    std::error_code eject(const std::string& disk) override {
        calls_.add({"eject", disk, false});
        // When onEject is set, withoutMedium is left untouched.
        if (onEject)
            return onEject(disk);
        std::lock_guard lock(mutex_);
        withoutMedium.insert(disk);
        return {};
    }

    std::vector<Call> calls() const { return calls_.all(); }

private:
    // Guards the fields that the query methods read; calls_ is added to outside it.
    mutable std::mutex mutex_;
    RecordedCalls<Call> calls_;
};

} // namespace quorvel
