#pragma once

#include "Core/Volume.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace quorvel {

class DiskSession;
class DiskWatch;
class MainExecutor;
class VolumeEnumerator;

// Keeps the list of ejectable volumes current. Change events of the session are coalesced into
// one re-read `coalesceDelay` after the first event of a burst, and observers hear of a new list
// only when it differs. Used on the main thread only (the executor's thread).
class VolumeMonitor : public std::enable_shared_from_this<VolumeMonitor> {
public:
    using Observer = std::function<void(const std::vector<Volume>&)>;
    static constexpr std::chrono::milliseconds coalesceDelay{400};

    // Reads the list at once and starts listening. `session` absent: the list changes only
    // through refresh().
    static std::shared_ptr<VolumeMonitor> create(std::shared_ptr<const VolumeEnumerator> enumerator,
                                                 std::shared_ptr<const DiskSession> session,
                                                 std::shared_ptr<MainExecutor> executor);
    // The usual case: a session that also enumerates.
    static std::shared_ptr<VolumeMonitor> create(std::shared_ptr<const DiskSession> session,
                                                 std::shared_ptr<MainExecutor> executor);
    ~VolumeMonitor();
    VolumeMonitor(const VolumeMonitor&) = delete;
    VolumeMonitor& operator=(const VolumeMonitor&) = delete;

    const std::vector<Volume>& volumes() const { return volumes_; }
    // Called with the new list whenever it changes. Returns a token for removeObserver.
    int addObserver(Observer observer);
    void removeObserver(int token);

    // Re-reads now and publishes when the list differs. Leaves a pending delayed re-read alone.
    void refresh();
    bool isPending() const { return pending_; }

private:
    VolumeMonitor(std::shared_ptr<const VolumeEnumerator> enumerator,
                  std::shared_ptr<const DiskSession> session,
                  std::shared_ptr<MainExecutor> executor);
    void start();
    void scheduleRefresh();
    void store(std::vector<Volume> volumes);

    std::shared_ptr<const VolumeEnumerator> enumerator_;
    std::shared_ptr<const DiskSession> session_;
    std::shared_ptr<MainExecutor> executor_;
    std::unique_ptr<DiskWatch> watch_;
    std::vector<Volume> volumes_;
    bool pending_ = false;
    std::map<int, Observer> observers_;
    int nextToken_ = 1;
};

} // namespace quorvel
