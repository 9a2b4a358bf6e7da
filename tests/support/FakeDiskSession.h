/*
 * Keeps an in-memory model of mounted volumes and disks behind one mutex: tests fill it with
 * addVolume, addDisk and the setters, and the DiskSession overrides read it back. Volume facts are
 * keyed by mount path across four containers that removeLocked clears together, so re-adding a
 * path replaces every earlier fact about it; disk facts are keyed by device name. watch hands out
 * a handle that owns its callback while the session keeps only a weak reference, so fire reaches
 * just the callbacks whose handles are still alive. enumerations counts mountedVolumePaths calls.
 */
#pragma once

#include "Platform/DiskSession.h"
#include "Shared/RemovableMount.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel {

// A disk session fed by the test: volumes, disks and change events set by hand.
class FakeDiskSession final : public DiskSession {
public:
    // Entry per device name; whole and physical are what wholeDisk and physicalWholeDisk report
    // for it.
    struct Disk {
        DiskDescription description;
        std::optional<std::string> whole;    // wholeDisk(); absent: the disk itself
        std::optional<std::string> physical; // physicalWholeDisk(); absent: none found
    };

    // Adds (or replaces) a mounted volume; `bsdName` is the device mounted there.
    void addVolume(const std::string& mountPath, VolumeResources resources,
                   std::optional<std::string> bsdName = std::nullopt) {
        std::lock_guard lock(mutex_);
        // Clearing first keeps a repeated path from being listed twice, and keeps an earlier
        // device name or no-block-device mark from surviving when this call gives none.
        removeLocked(mountPath);
        paths_.push_back(mountPath);
        resources_[mountPath] = std::move(resources);
        // Without a device name, diskForVolumePath answers absent for this path.
        if (bsdName)
            diskOfPath_[mountPath] = *bsdName;
    }
    // The volume at this path has no block device behind it (a tmpfs).
    void setWithoutBlockDevice(const std::string& mountPath) {
        std::lock_guard lock(mutex_);
        // addVolume and removeVolume clear this mark for the same path, so it has to be set after
        // the volume is added.
        withoutBlockDevice_.insert(mountPath);
    }
    void removeVolume(const std::string& mountPath) {
        std::lock_guard lock(mutex_);
        removeLocked(mountPath);
    }
    void addDisk(const std::string& bsdName, Disk disk) {
        std::lock_guard lock(mutex_);
        disks_[bsdName] = std::move(disk);
    }
    void removeDisk(const std::string& bsdName) {
        std::lock_guard lock(mutex_);
        disks_.erase(bsdName);
    }
    // Whose drives are listed; root (every drive) unless a test says otherwise.
    void setUser(RemovableMount::User user) {
        std::lock_guard lock(mutex_);
        user_ = std::move(user);
    }
    // Without events, watch() answers absent.
    void setGivesEvents(bool gives) { givesEvents_ = gives; }
    // Calls every live watcher's callback, as a change on the system would.
    void fire() {
        // Callbacks are copied out under the lock and called after it is released, so a callback
        // may query the session (std::mutex is not recursive). Expired entries are skipped but
        // stay in watchers_.
        std::vector<std::shared_ptr<std::function<void()>>> callbacks;
        {
            std::lock_guard lock(mutex_);
            for (auto& weak : watchers_)
                if (auto callback = weak.lock())
                    callbacks.push_back(callback);
        }
        for (auto& callback : callbacks)
            (*callback)();
    }
    int enumerations() const { return enumerations_; }

    std::vector<std::string> mountedVolumePaths() const override {
        std::lock_guard lock(mutex_);
        // Counted in a const method through the mutable counter.
        ++enumerations_;
        return paths_;
    }
    std::optional<VolumeResources> resources(const std::string& mountPath) const override {
        std::lock_guard lock(mutex_);
        auto it = resources_.find(mountPath);
        return it == resources_.end() ? std::nullopt : std::optional(it->second);
    }
    RemovableMount::User user() const override {
        std::lock_guard lock(mutex_);
        return user_;
    }
    std::optional<std::string> diskForVolumePath(const std::string& mountPath) const override {
        std::lock_guard lock(mutex_);
        auto it = diskOfPath_.find(mountPath);
        return it == diskOfPath_.end() ? std::nullopt : std::optional(it->second);
    }
    bool isRemovableMount(const std::string& mountPath) const override {
        std::lock_guard lock(mutex_);
        // The path must be listed, and RemovableMount::accepts decides the rest, told there is a
        // block device unless setWithoutBlockDevice marked the path.
        return std::find(paths_.begin(), paths_.end(), mountPath) != paths_.end() &&
               RemovableMount::accepts(mountPath, !withoutBlockDevice_.count(mountPath));
    }
    std::optional<DiskDescription> describe(const std::string& bsdName) const override {
        std::lock_guard lock(mutex_);
        auto it = disks_.find(bsdName);
        if (it == disks_.end())
            return std::nullopt;
        // Built in place: GCC 12 takes a copy moved out after reset() for uninitialised.
        std::optional<DiskDescription> description(it->second.description);
        // The copy goes out with wholeBSD empty whatever the stored description holds.
        description->wholeBSD.reset();
        return description;
    }
    std::optional<std::string> wholeDisk(const std::string& bsdName) const override {
        std::lock_guard lock(mutex_);
        auto it = disks_.find(bsdName);
        if (it == disks_.end())
            return std::nullopt;
        // An unknown device gives absent; a known one without whole gives its own name, e.g.
        // "sdb1" with no whole answers "sdb1".
        return it->second.whole ? it->second.whole : std::optional(bsdName);
    }
    std::optional<std::string> physicalWholeDisk(const std::string& bsdName) const override {
        std::lock_guard lock(mutex_);
        auto it = disks_.find(bsdName);
        // A known device without physical also answers absent, the same as an unknown device.
        return it == disks_.end() ? std::nullopt : it->second.physical;
    }
    std::unique_ptr<DiskWatch> watch(std::function<void()> onChange) const override {
        if (!givesEvents_)
            return nullptr;
        // Shared between the returned handle and the weak entry in watchers_.
        auto callback = std::make_shared<std::function<void()>>(std::move(onChange));
        std::lock_guard lock(mutex_);
        watchers_.push_back(callback);
        // When the caller drops this handle, the weak entry expires and later fire calls skip it.
        return std::make_unique<Watch>(callback);
    }

private:
    struct Watch : DiskWatch {
        explicit Watch(std::shared_ptr<std::function<void()>> callback)
            : callback(std::move(callback)) {}
        std::shared_ptr<std::function<void()>> callback;
    };
    void removeLocked(const std::string& mountPath) {
        std::erase(paths_, mountPath);
        resources_.erase(mountPath);
        diskOfPath_.erase(mountPath);
        withoutBlockDevice_.erase(mountPath);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
    std::map<std::string, VolumeResources> resources_;
    std::map<std::string, std::string> diskOfPath_;
    std::set<std::string> withoutBlockDevice_;
    std::map<std::string, Disk> disks_;
    // Uid 0 named root, so every drive is listed until setUser says otherwise.
    RemovableMount::User user_{0, "root"};
    std::atomic<bool> givesEvents_{true};
    mutable std::atomic<int> enumerations_{0};
    mutable std::vector<std::weak_ptr<std::function<void()>>> watchers_;
};

} // namespace quorvel
