#pragma once

#include "App/Model/Background.h"
#include "App/Model/Readiness.h"
#include "Core/Drive.h"
#include "Core/Ejector.h"
#include "Core/HelperConnection.h"
#include "Core/HolderScanner.h"
#include "Core/Preferences.h"
#include "Core/Resolver.h"
#include "Shared/Holder.h"

#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

class DetailsPresenter;
class DetailsWorkflow;
class MainExecutor;
class Notifying;
class ProcessControlling;
class VolumeMonitor;

// The window app's live state and every eject workflow: single eject, the explanation of a busy
// drive, Eject All and its queue; the details window's follow-up actions run in the
// `DetailsWorkflow` the model owns.
//
// All state lives on the thread the model was created on (the main thread); every blocking call
// (eject, scan, classify, resolver, helper, sleeps) runs on a worker thread and hands its result
// back through the event loop, so nothing blocks it. Asynchronous operations take an optional
// `done`, called on the main thread when the operation has ended (views pass none).
class AppModel : public QObject {
    Q_OBJECT

public:
    using HelperState = HelperConnection::State;
    using Done = std::function<void()>;
    using ScanFunction = std::function<HolderScanner::Result(
        const std::vector<std::string>& mountPaths, std::optional<int32_t> dissenter)>;
    using ClassifyFunction = std::function<std::vector<Assessment>(
        const std::vector<std::string>& mountPaths, const HolderScanner::Result& scan)>;
    // The process control a close-and-eject run uses for the drive's mount paths.
    using ControlFactory = std::function<std::shared_ptr<const ProcessControlling>(
        const std::vector<std::string>& mountPaths)>;
    using PresenterFactory = std::function<std::unique_ptr<DetailsPresenter>(AppModel& model)>;

    // The waits of the workflows; tests shorten them.
    struct Timings {
        std::chrono::milliseconds writersWatch{3000};  // between two passes of a writers watch
        std::chrono::milliseconds indexingPause{1000}; // after the indexer was switched off
        // How long the start waits for the helper's state before it shows the model without it
        // (it fills in when it comes), and how long a model that goes waits for its work.
        std::chrono::milliseconds helperStateGrace{100};
        std::chrono::milliseconds quitGrace{1000};
    };

    // What the model calls of the helper. Each runs on a worker thread.
    struct Helper {
        std::function<HelperState()> state;
        std::function<std::pair<HelperState, std::optional<std::string>>(bool openSettings)>
            registerHelper;
        std::function<std::pair<bool, std::string>(bool on, const std::string& mountPath)>
            setSpotlight;
    };

    // Everything the model uses of the system. Each part left empty takes the real one.
    struct Services {
        std::shared_ptr<VolumeMonitor> monitor;      // the removable drives of this machine
        std::shared_ptr<Ejecting> ejector;           // a new Ejector
        ScanFunction scan;                           // a HolderScanner over a ProcessInspector
        ClassifyFunction classify;                   // the bundled catalog, own ancestry and uid
        ControlFactory control;                      // ProcessControl over a ProcessInspector
        Resolver::AncestryFunction ancestry;         // the resolver's default
        Resolver::SleepFunction resolverSleep;       // the resolver's default
        ResolverConfig resolverConfig;               // grace 3 s, poll 0.2 s, 5 attempts, 2 s apart
        std::function<void(const std::string&)> log; // the shared action log
        std::shared_ptr<Preferences> preferences;    // the shared settings
        Helper helper;                               // HelperConnection
        std::function<bool(int32_t pid)> isAlive;    // kill(pid, 0) succeeds or fails with EPERM
        std::function<Preferences::Date()> now;      // the system clock
        std::shared_ptr<Notifying> notifier;         // none: notifications are dropped
        PresenterFactory presenter;                  // none: no details window
        std::function<bool()> indexerInstalled;      // DesktopIndexer::installed()
        Timings timings;
    };

    // The real system; with `notifications` the notifier is set up at once.
    explicit AppModel(bool notifications, QObject* parent = nullptr);
    AppModel(bool notifications, Services services, QObject* parent = nullptr);
    // Waits up to `quitGrace` for work still running; what is still running then (a udisks call
    // waiting for a password, a disk that does not answer) is abandoned: its result is dropped.
    ~AppModel() override;
    // Some model left work running when it went: the process should end without running static
    // destructors (that work may still use them).
    static bool leftWorkBehind();
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // The live volume list.
    VolumeMonitor& monitor() const { return *monitor_; }

    // Ids of the drives whose eject is running.
    const std::set<std::string>& busy() const { return busy_; }
    void setBusy(std::set<std::string> busy); // notifies only on a change

    // The drive shown in the details window; null when nothing is shown.
    const std::shared_ptr<Readiness>& readiness() const { return readiness_; }
    void setReadiness(std::shared_ptr<Readiness> readiness); // always notifies

    // The last known registration state of the root helper.
    HelperState helperState() const { return helperState_; }
    void setHelperState(HelperState state); // notifies only on a change
    // Reads the state afresh off the main thread (views do this when they appear).
    void refreshHelperState();

    // Busy drives Eject All left waiting for the details window.
    const std::vector<Drive>& queued() const { return queued_; }
    void setQueued(std::vector<Drive> queued); // notifies only on a change

    Ejecting& ejector() const { return *ejector_; }
    // Whether the desktop indexer is installed (read once): without it, nothing offers to
    // switch indexing.
    bool indexerInstalled() const { return indexerInstalled_; }

    // The details window's controller, created on first use; null when the model has no
    // presenter factory (tests, screenshots).
    DetailsPresenter* panel();
    // The controller when it has been created.
    DetailsPresenter* existingPanel() const { return panel_.get(); }
    void setPresenterFactory(PresenterFactory factory);
    // Set up at once when the model was built with notifications.
    void setNotifier(std::shared_ptr<Notifying> notifier);

    // Ejects one drive; a drive already in `busy` is ignored. Busy: explained and shown.
    void eject(const Drive& drive, Done done = {});
    // Ejects every eligible drive one after the other; `fromShortcut`: started by the hot key.
    void ejectAll(bool fromShortcut, Done done = {});
    // The details window's actions on the shown drive (see DetailsWorkflow).
    void closeAndEject(Done done = {});
    void checkAgain(Done done = {});
    void forceEject(Done done = {});
    void stopIndexing(Done done = {});
    // Registers the helper (off the main thread: it may wait for an administrator password) and
    // stores the state it ends in.
    void setUpFullAccess(Done done = {});
    // Ejects the next queued drive that is still present; one that goes or fails on this retry
    // passes the turn on, until a drive is shown or the queue is empty.
    void showNextQueued();

signals:
    void busyChanged();
    void readinessChanged();
    void helperStateChanged();
    void queuedChanged();

private:
    friend class DetailsWorkflow; // the model's own actions for the details window

    // One look at what holds a drive: its scan, classified.
    struct Scanned {
        std::vector<Assessment> assessments;
        bool sawEverything = false;
        std::optional<std::string> incomplete;
    };
    // The blocking scan and classification of a drive, to run off the main thread.
    std::function<Scanned()> scanJob(std::vector<std::string> mountPaths,
                                     std::optional<int32_t> dissenter) const;
    // `held`: what the ejector named as holding the drive, the window's note when it names any.
    void explain(const Drive& drive, std::optional<int32_t> dissenter, Done done,
                 std::string held = {});
    void finished(const Drive& drive);
    // What the ejector found holding the drive, as the details window's note; empty when nothing.
    static std::string heldNote(const EjectResult& result);
    void notify(const std::string& title, const std::optional<std::string>& body = {});
    // Tells the user (once per event) that the settings were reset or a change was not saved.
    void watchSettings();
    // Reads the helper's state on a worker; the answer is stored unless a later read started.
    // The future lets the start wait for it a little.
    std::shared_future<HelperState> readHelperState();
    void settingsTrouble(const Preferences::Store::Trouble& trouble);
    void insertBusy(const std::string& id);
    void removeBusy(const std::string& id);
    std::set<std::string> alwaysClose() const;

    Services services_;
    bool notifications_;
    std::shared_ptr<MainExecutor> executor_;
    Background background_; // all blocking work of the model starts here
    std::shared_ptr<VolumeMonitor> monitor_;
    std::set<std::string> busy_;
    std::shared_ptr<Readiness> readiness_;
    HelperState helperState_ = HelperState::off;
    int stateReads_ = 0; // a state read applies only when no later one has started
    std::vector<Drive> queued_;
    std::shared_ptr<Ejecting> ejector_;
    std::unique_ptr<DetailsPresenter> panel_;
    bool indexerInstalled_ = false;
    std::unique_ptr<DetailsWorkflow> details_;
};

} // namespace quorvel
