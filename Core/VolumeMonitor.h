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
//
// A read asks every mount for its sizes (statvfs: a FAT volume counts its clusters, a FUSE
// volume asks its daemon, a dying disk may hang) and may probe labels. With a `worker` each read
// runs there and its list is posted back, so the main thread never waits on the system: until it
// comes, the list is the last one known (empty at first). One read runs at a time; refreshes
// asked for meanwhile make one more read after it. Without a worker reads run on the caller.
class VolumeMonitor : public std::enable_shared_from_this<VolumeMonitor> {
public:
    using Observer = std::function<void(const std::vector<Volume>&)>;
    // Runs a job on some other thread; the job may outlive the monitor.
    using Worker = std::function<void(std::function<void()> job)>;
    static constexpr std::chrono::milliseconds coalesceDelay{400};

    // Reads the list at once and starts listening. `session` absent: the list changes only
    // through refresh().
    static std::shared_ptr<VolumeMonitor> create(std::shared_ptr<const VolumeEnumerator> enumerator,
                                                 std::shared_ptr<const DiskSession> session,
                                                 std::shared_ptr<MainExecutor> executor,
                                                 Worker worker = {});
    // The usual case: a session that also enumerates.
    static std::shared_ptr<VolumeMonitor> create(std::shared_ptr<const DiskSession> session,
                                                 std::shared_ptr<MainExecutor> executor,
                                                 Worker worker = {});
    ~VolumeMonitor();
    VolumeMonitor(const VolumeMonitor&) = delete;
    VolumeMonitor& operator=(const VolumeMonitor&) = delete;

    const std::vector<Volume>& volumes() const { return volumes_; }
    // Called with the new list whenever it changes. Returns a token for removeObserver.
    int addObserver(Observer observer);
    void removeObserver(int token);

    // Re-reads now (with a worker: starts a read) and publishes when the list differs. Leaves a
    // pending delayed re-read alone.
    void refresh();
    bool isPending() const { return pending_; }
    // A read runs on the worker.
    bool isReading() const { return reading_; }

private:
    VolumeMonitor(std::shared_ptr<const VolumeEnumerator> enumerator,
                  std::shared_ptr<const DiskSession> session,
                  std::shared_ptr<MainExecutor> executor, Worker worker);
    void start();
    void scheduleRefresh();
    void startRead();
    void readDone(std::vector<Volume> volumes);
    void store(std::vector<Volume> volumes);

    std::shared_ptr<const VolumeEnumerator> enumerator_;
    std::shared_ptr<const DiskSession> session_;
    std::shared_ptr<MainExecutor> executor_;
    Worker worker_;
    std::unique_ptr<DiskWatch> watch_;
    std::vector<Volume> volumes_;
    bool pending_ = false;
    bool reading_ = false;
    bool readAgain_ = false;
    std::map<int, Observer> observers_;
    int nextToken_ = 1;
};

} // namespace quorvel
