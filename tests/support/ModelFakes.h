/*
 * Gives AppModel tests one shared application object and hand-driven fakes for drives, ejection,
 * holder scans, process control, notifications and the details window. FakeDrives writes volumes
 * and disks into a FakeDiskSession and builds VolumeMonitors over it; FakeEjector calls back into
 * the same FakeDrives, so a successful eject makes that drive's volumes vanish from the session.
 * FakeHolders hands AppModel scan and classify functions that look answers up by a drive's first
 * mount path. The recording fakes keep what they were asked, in order, for assertions.
 */
#pragma once

#include "App/Model/AppModel.h"
#include "App/Model/DetailsPresenter.h"
#include "App/Model/Notifying.h"
#include "App/Model/QtMainExecutor.h"
#include "Core/ProcessControlling.h"
#include "Core/VolumeMonitor.h"
#include "tests/support/EventLoop.h"
#include "tests/support/FakeDiskSession.h"

#include <QCoreApplication>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::test {

// One application object for the whole test binary: the one its main made (the widget tests'
// QApplication), else a QCoreApplication made here.
inline QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "unit_appmodel";
    static char* argv[] = {name, nullptr};
    // Set once on first call and never deleted; argc and argv are static because QCoreApplication
    // needs them to stay valid for its whole life.
    static QCoreApplication* instance = QCoreApplication::instance()
                                            ? QCoreApplication::instance()
                                            : new QCoreApplication(argc, argv);
    return *instance;
}

// Removable drives made by hand: each drive is one disk with volumes named by the test.
class FakeDrives {
public:
    std::shared_ptr<FakeDiskSession> session = std::make_shared<FakeDiskSession>();

    void add(const std::string& disk, const std::vector<std::string>& labels) {
        for (size_t i = 0; i < labels.size(); ++i) {
            // Devices are the disk name plus a 1-based index: add("sdb", {"A", "B"}) gives sdb1 at
            // /media/A and sdb2 at /media/B. Labels must differ across drives, since a repeated
            // label replaces the earlier volume at that path.
            const std::string bsd = disk + std::to_string(i + 1);
            VolumeResources r;
            r.name = labels[i];
            r.totalCapacity = 1'000'000;
            r.isInternal = false;
            r.isEjectable = true;
            r.isRemovable = true;
            r.isLocal = true;
            r.isRootFileSystem = false;
            r.formatDescription = "ext4";
            session->addVolume("/media/" + labels[i], r, bsd);
            FakeDiskSession::Disk d;
            d.description.mediaBSDName = bsd;
            d.description.deviceModel = "USB Disk";
            d.description.deviceInternal = false;
            d.description.volumeKind = "ext4";
            d.description.volumePath = "/media/" + labels[i];
            // Both point at the disk name, so each volume leads back to the drive id the ejector
            // uses.
            d.whole = disk;
            d.physical = disk;
            session->addDisk(bsd, d);
        }
        // Remembered so remove can find the mount paths again.
        labels_[disk] = labels;
    }
    void remove(const std::string& disk) {
        // Only the volumes go; disk entries stay in the session. An unknown disk removes nothing.
        for (const auto& label : labels_[disk])
            session->removeVolume("/media/" + label);
        labels_.erase(disk);
    }
    // Each call makes a new monitor over the same session.
    std::shared_ptr<VolumeMonitor> monitor(std::shared_ptr<MainExecutor> executor) {
        return VolumeMonitor::create(session, std::move(executor));
    }

private:
    std::map<std::string, std::vector<std::string>> labels_;
};

// Answers scripted results per drive id (default: ejected) and takes ejected drives away.
class FakeEjector : public Ejecting {
public:
    explicit FakeEjector(FakeDrives& drives) : drives_(drives) {}

    void script(const std::string& id, std::vector<EjectResult> results) {
        std::lock_guard lock(mutex_);
        // Replaces any queue left for this id.
        scripts_[id] = std::deque<EjectResult>(results.begin(), results.end());
    }
    // The answer for the drive from now on, until the script says otherwise.
    void always(const std::string& id, EjectResult result) {
        std::lock_guard lock(mutex_);
        fixed_.insert_or_assign(id, result);
    }
    EjectResult eject(const Drive& drive, bool force) override {
        std::unique_lock lock(mutex_);
        // Logged as the id plus " force" when forced, e.g. "sdb force".
        calls_.push_back(drive.id + (force ? " force" : ""));
        EjectResult result = EjectResult::ejected();
        // A queued script answer wins and is used once, then always, then ejected. E.g.
        // script("sdb", {r1}) with always("sdb", r2): the first eject answers r1, every later one
        // r2.
        if (auto it = scripts_.find(drive.id); it != scripts_.end() && !it->second.empty()) {
            result = it->second.front();
            it->second.pop_front();
        } else if (auto f = fixed_.find(drive.id); f != fixed_.end()) {
            result = f->second;
        }
        // drive.id is taken as the disk name given to FakeDrives::add; removal happens while this
        // fake's lock is held.
        if (result.isSuccess())
            drives_.remove(drive.id);
        return result;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    FakeDrives& drives_;
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<EjectResult>> scripts_;
    std::map<std::string, EjectResult> fixed_;
    std::vector<std::string> calls_;
};

// The holders a scan finds, set per drive (by its first mount path) by the test.
class FakeHolders {
public:
    void set(const std::string& mountPath, std::vector<Assessment> assessments,
             bool sawEverything = false, std::optional<std::string> incomplete = std::nullopt) {
        std::lock_guard lock(mutex_);
        // Replaces the whole earlier entry for this path.
        holders_[mountPath] = {std::move(assessments), sawEverything, std::move(incomplete)};
    }
    // The next `count` scans, whatever the drive, are cut short for `why`.
    void cutShortNext(int count, std::string why) {
        std::lock_guard lock(mutex_);
        // Replaces any earlier count rather than adding to it.
        cutCount_ = count;
        cutWhy_ = std::move(why);
    }
    std::vector<std::optional<int32_t>> dissenters() const {
        std::lock_guard lock(mutex_);
        return dissenters_;
    }
    int scans() const {
        std::lock_guard lock(mutex_);
        // One dissenter entry is pushed per scan call, so this counts scans.
        return static_cast<int>(dissenters_.size());
    }
    AppModel::ScanFunction scan() {
        // Captures this, so the FakeHolders must outlive whatever keeps the function. paths must
        // not be empty; an unset path gets a default entry: nothing seen, no incomplete reason, no
        // assessments.
        return [this](const std::vector<std::string>& paths, std::optional<int32_t> dissenter) {
            std::lock_guard lock(mutex_);
            dissenters_.push_back(dissenter);
            HolderScanner::Result result;
            result.sawEverything = holders_[paths.front()].sawEverything;
            result.incomplete = holders_[paths.front()].incomplete;
            // A cut overrides set()'s reason: cutShortNext(2, "slow") marks the next two scans
            // incomplete with "slow", and the third uses set()'s value again.
            if (cutCount_ > 0) {
                --cutCount_;
                result.incomplete = cutWhy_;
            }
            return result;
        };
    }
    AppModel::ClassifyFunction classify() {
        // The scan result is ignored: the assessments from set() come back even after a cut-short
        // scan.
        return [this](const std::vector<std::string>& paths, const HolderScanner::Result&) {
            std::lock_guard lock(mutex_);
            return holders_[paths.front()].assessments;
        };
    }

private:
    mutable std::mutex mutex_;
    struct Found {
        std::vector<Assessment> assessments;
        bool sawEverything = false;
        std::optional<std::string> incomplete;
    };
    std::map<std::string, Found> holders_;
    std::vector<std::optional<int32_t>> dissenters_;
    int cutCount_ = 0;
    std::string cutWhy_;
};

// Process control where every asked process ends at once.
class EndingControl : public ProcessControlling {
public:
    mutable std::mutex mutex;
    mutable std::set<int32_t> ended;
    // Read without the mutex, so it is filled before any request.
    std::set<int32_t> stubborn; // these ignore every request

    bool isAlive(const ProcessDetails& d) const override {
        std::lock_guard lock(mutex);
        return !ended.contains(d.pid);
    }
    // All three report success even for stubborn pids, which isAlive keeps showing alive.
    bool signal(const ProcessDetails& d, int32_t) const override { return end(d.pid); }
    bool quitApp(const ProcessDetails& d) const override { return end(d.pid); }
    bool stopWexelServer(const ProcessDetails& d) const override { return end(d.pid); }

private:
    bool end(int32_t pid) const {
        std::lock_guard lock(mutex);
        if (!stubborn.contains(pid))
            ended.insert(pid);
        return true;
    }
};

struct Posted {
    std::string title;
    std::optional<std::string> body;
    bool operator==(const Posted&) const = default;
};

class RecordingNotifier : public Notifying {
public:
    int setUps = 0;
    std::vector<Posted> posted;
    void setUp() override { ++setUps; }
    void post(const std::string& title, const std::optional<std::string>& body) override {
        // Appended in call order, title with its optional body.
        posted.push_back({title, body});
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const auto& p : posted)
            out.push_back(p.title);
        return out;
    }
};

class RecordingPresenter : public DetailsPresenter {
public:
    // The list is the test's own and must outlive the presenter; show and orderOut go into it in
    // call order.
    explicit RecordingPresenter(std::vector<std::string>& calls) : calls_(calls) {}
    void show() override { calls_.push_back("show"); }
    void orderOut() override { calls_.push_back("orderOut"); }

private:
    std::vector<std::string>& calls_;
};

// An assessment as the classifier would make it.
inline Assessment assessment(int32_t pid, HolderCategory category, const std::string& rowID,
                             const std::string& title, bool closable = true,
                             std::optional<std::string> appName = std::nullopt) {
    Assessment a;
    a.holder.process.pid = pid;
    // The pid goes into both the holder's process and its details.
    a.holder.details.pid = pid;
    // E.g. pid 42 is named proc42.
    a.holder.details.name = "proc" + std::to_string(pid);
    a.holder.details.appName = std::move(appName);
    a.rowID = rowID;
    a.category = category;
    a.title = title;
    a.sentence = title + " is using the drive.";
    // Closable holders get term, others none.
    a.action = closable ? HolderAction::term : HolderAction::none;
    a.isOwnedByUser = true;
    return a;
}

} // namespace quorvel::test
