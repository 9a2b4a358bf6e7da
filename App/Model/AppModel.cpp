/*
 * Connects drive monitoring, ejection and holder scanning to the windows and notifications,
 * filling in default services for any that are not given. Slow work runs through background_,
 * whose result callbacks update the model's shared state: busy_, queued_, readiness_ and
 * helperState_, each change announced by a signal. An eject that finds the drive busy goes on to
 * explain(), which scans what holds the drive, stores a Readiness and shows the details panel.
 * ejectAll() ejects in a batch, explains the first busy drive and queues the rest. finished() and
 * showNextQueued() then walk that queue one drive at a time. The destructor waits, within a limit,
 * for background work to end.
 */
#include "App/Model/AppModel.h"

#include "App/Model/DetailsPresenter.h"
#include "App/Model/DetailsWorkflow.h"
#include "App/Model/Notifying.h"
#include "App/Model/QtMainExecutor.h"
#include "App/Model/Sentences.h"
#include "App/Model/Terms.h"
#include "Core/ActionLog.h"
#include "Core/BatchEject.h"
#include "Core/Classify.h"
#include "Core/ProcessControl.h"
#include "Core/VolumeMonitor.h"
#include "Platform/Backends.h"
#include "Platform/DesktopIndexer.h"
#include "Shared/Text.h"

#include <QPointer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>

namespace quorvel {

namespace {

// Turns a platform term into a std::string so it can be joined with + into sentences.
std::string here(PlatformTerm term) {
    return std::string(term);
}

// This is a namespace-level atomic, so leftWorkBehind() can still report after the model is gone.
std::atomic<bool> abandonedWork{false};

bool processExists(int32_t pid) {
    // Signal 0 only probes the process. EPERM means the process exists but belongs to another
    // user.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Each service that is missing gets a default, and services that are given stay as they are.
AppModel::Services withDefaults(AppModel::Services s,
                                const std::shared_ptr<MainExecutor>& executor) {
    if (!s.monitor)
        s.monitor =
            VolumeMonitor::create(backends::diskSession(), executor, [](std::function<void()> job) {
                Background::startRead(std::move(job));
            });
    if (!s.ejector) // the user asked for the drive: the system may ask for a password
        s.ejector = std::make_shared<Ejector>(Ejector::Prompt::allowed);
    if (!s.scan) {
        HolderScanner scanner(backends::processInspector());
        scanner.whileLsofRuns = prepareClassify;
        s.scan = [scanner](const std::vector<std::string>& mountPaths,
                           std::optional<int32_t> dissenter) {
            return scanner.scan(mountPaths, dissenter);
        };
    }
    if (!s.classify)
        s.classify = classify;
    if (!s.control)
        s.control = [](const std::vector<std::string>& mountPaths) {
            return std::make_shared<const ProcessControl>(backends::processInspector(), mountPaths);
        };
    if (!s.log)
        s.log = [](const std::string& line) { ActionLog::shared().write(line); };
    if (!s.preferences)
        s.preferences = std::shared_ptr<Preferences>(&Preferences::shared(), [](Preferences*) {});
    if (!s.helper.state)
        s.helper.state = [] { return HelperConnection().state(); };
    if (!s.helper.registerHelper)
        s.helper.registerHelper = [](bool openSettings) {
            return HelperConnection().registerHelper(openSettings);
        };
    if (!s.helper.setSpotlight)
        s.helper.setSpotlight = [](bool on, const std::string& mountPath) {
            return HelperConnection().setSpotlight(on, mountPath);
        };
    if (!s.isAlive)
        s.isAlive = processExists;
    if (!s.now)
        s.now = [] { return std::chrono::system_clock::now(); };
    if (!s.indexerInstalled)
        s.indexerInstalled = [] { return DesktopIndexer::installed(); };
    return s;
}

} // namespace

AppModel::AppModel(bool notifications, QObject* parent)
    : AppModel(notifications, Services{}, parent) {}

AppModel::AppModel(bool notifications, Services services, QObject* parent)
    : QObject(parent), notifications_(notifications), executor_(std::make_shared<QtMainExecutor>()),
      background_(executor_, this) {
    // Services are completed before anything below uses them; monitor_ and ejector_ are copies of
    // them.
    services_ = withDefaults(std::move(services), executor_);
    monitor_ = services_.monitor;
    indexerInstalled_ = services_.indexerInstalled();
    // systemctl may take its time (10 s each limit): a state that comes at once is shown from
    // the start, a slow one fills in when it comes.
    const auto state = readHelperState();
    // The model waits only helperStateGrace. If the state is not ready by then, the continuation
    // in readHelperState() still sets it later.
    if (state.wait_for(services_.timings.helperStateGrace) == std::future_status::ready)
        helperState_ = state.get();
    ejector_ = services_.ejector;
    details_ = std::make_unique<DetailsWorkflow>(*this);
    if (notifications_ && services_.notifier)
        services_.notifier->setUp();
    watchSettings();
}

// Work still running reads the services the model was given (and their owners may go with the
// model): let it end first, within limits, as a quit must not wait for a udisks call that waits
// for a password or a disk that no longer answers. Results are dropped, as the model is gone.
AppModel::~AppModel() {
    // The handler is removed before waiting, so the store cannot report trouble to a model that is
    // being torn down.
    services_.preferences->store().setTroubleHandler({});
    // settle() returns false when work is still running after quitGrace, and that is what
    // leftWorkBehind() later reports.
    if (!Background::settle(services_.timings.quitGrace))
        abandonedWork = true;
}

bool AppModel::leftWorkBehind() {
    return abandonedWork;
}

// Fields

void AppModel::setBusy(std::set<std::string> busy) {
    // An equal set emits nothing.
    if (busy == busy_)
        return;
    busy_ = std::move(busy);
    emit busyChanged();
}

void AppModel::insertBusy(const std::string& id) {
    // The signal goes out even when the id was already in the set.
    busy_.insert(id);
    emit busyChanged();
}

void AppModel::removeBusy(const std::string& id) {
    busy_.erase(id);
    emit busyChanged();
}

void AppModel::setReadiness(std::shared_ptr<Readiness> readiness) {
    readiness_ = std::move(readiness);
    emit readinessChanged();
}

void AppModel::setHelperState(HelperState state) {
    if (state == helperState_)
        return;
    helperState_ = state;
    emit helperStateChanged();
}

void AppModel::refreshHelperState() {
    readHelperState();
}

std::shared_future<AppModel::HelperState> AppModel::readHelperState() {
    auto answer = std::make_shared<std::promise<HelperState>>();
    std::shared_future<HelperState> state = answer->get_future().share();
    // Each read is numbered, and only the latest one may set the state. For example, if reads 3
    // and 4 are both running, read 3 finishing last is dropped. setUpFullAccess() also bumps the
    // counter.
    const int read = ++stateReads_;
    background_.run(
        [answer, ask = services_.helper.state] {
            const HelperState fresh = ask();
            // The promise is set on the worker thread, so the constructor's bounded wait can see
            // the value before the main-thread callback runs.
            answer->set_value(fresh);
            return fresh;
        },
        [this, read](HelperState fresh) {
            if (read == stateReads_)
                setHelperState(fresh);
        });
    return state;
}

void AppModel::setQueued(std::vector<Drive> queued) {
    if (queued == queued_)
        return;
    queued_ = std::move(queued);
    emit queuedChanged();
}

DetailsPresenter* AppModel::panel() {
    // The panel is made on first use, and only if a factory exists. Setting a new factory later
    // does not replace a panel already made.
    if (!panel_ && services_.presenter)
        panel_ = services_.presenter(*this);
    return panel_.get();
}

void AppModel::setPresenterFactory(PresenterFactory factory) {
    services_.presenter = std::move(factory);
}

void AppModel::setNotifier(std::shared_ptr<Notifying> notifier) {
    services_.notifier = std::move(notifier);
    // A notifier set after construction is set up under the same condition as in the constructor.
    if (notifications_ && services_.notifier)
        services_.notifier->setUp();
}

void AppModel::notify(const std::string& title, const std::optional<std::string>& body) {
    // Without a notifier, notifications are dropped.
    if (services_.notifier)
        services_.notifier->post(title, body);
}

void AppModel::watchSettings() {
    // The store meets its trouble on whatever thread wrote: the user hears of it from here.
    std::weak_ptr<MainExecutor> executor = executor_;
    QPointer<AppModel> self(this);
    auto& store = services_.preferences->store();
    // The handler may run on any thread. The weak executor and the QPointer make a report arriving
    // after the model is gone do nothing.
    store.setTroubleHandler([executor, self](const Preferences::Store::Trouble& trouble) {
        if (auto main = executor.lock())
            main->post([self, trouble] {
                if (self)
                    self->settingsTrouble(trouble);
            });
    });
    // The store is checked only after the handler is installed, so a broken file is reported.
    store.setAsideIfBroken();
}

void AppModel::settingsTrouble(const Preferences::Store::Trouble& trouble) {
    using Kind = Preferences::Store::Trouble::Kind;
    const std::string file = services_.preferences->store().file().string();
    // There are three cases: the file was set aside, the file is unreadable and left alone, or a
    // change could not be saved.
    if (trouble.kind == Kind::setAside) {
        const std::string aside = trouble.aside.string();
        services_.log("settings reset: " + file + " couldn't be read (" + trouble.reason +
                      "); the old file is kept at " + aside);
        notify("Settings were reset", "Quorvel couldn't read its settings (" + trouble.reason +
                                          "), so it uses the defaults. The old file is kept at " +
                                          aside + ".");
        return;
    }
    if (trouble.kind == Kind::unreadable) {
        services_.log("settings unreadable: " + file + " couldn't be read (" + trouble.reason +
                      "); the defaults are used and the file is left as it is");
        notify("Couldn't read the settings",
               "Quorvel couldn't read its settings (" + trouble.reason +
                   "), so it uses the defaults for now and saves no change until it can read " +
                   file + " again. The file is left as it is.");
        return;
    }
    services_.log("settings not saved to " + file + ": " + trouble.reason);
    notify("Couldn't save the settings",
           "Quorvel couldn't save a change to " + file + ": " + trouble.reason + ".");
}

std::set<std::string> AppModel::alwaysClose() const {
    return services_.preferences->alwaysClose();
}

// Eject and explain

void AppModel::eject(const Drive& drive, Done done) {
    // A drive that is already being worked on is skipped, but done still runs so the caller's
    // chain goes on.
    if (busy_.contains(drive.id)) {
        if (done)
            done();
        return;
    }
    insertBusy(drive.id);
    auto ejector = ejector_;
    background_.run([ejector, drive] { return ejector->eject(drive, false); },
                    [this, drive, done](EjectResult result) {
                        // end() refreshes the monitor and clears the busy mark. On the busy path
                        // it is handed to explain(), so the mark stays until the holders are
                        // shown.
                        Done end = [this, drive, done] {
                            monitor_->refresh();
                            removeBusy(drive.id);
                            if (done)
                                done();
                        };
                        // A busy drive gets its holders explained instead of an error
                        // notification.
                        if (const auto* busy = result.asBusy()) {
                            explain(drive, busy->dissenter, end, heldNote(result));
                            return;
                        }
                        if (const auto* failed = result.asFailed())
                            notify(sentences::couldntEject(drive), failed->message);
                        else
                            finished(drive);
                        end();
                    });
}

std::function<AppModel::Scanned()> AppModel::scanJob(std::vector<std::string> mountPaths,
                                                     std::optional<int32_t> dissenter) const {
    return [mountPaths = std::move(mountPaths), dissenter, scan = services_.scan,
            classify = services_.classify] {
        const auto result = scan(mountPaths, dissenter);
        // Classification runs on the worker thread too, together with the scan.
        return Scanned{classify(mountPaths, result), result.sawEverything, result.incomplete};
    };
}

void AppModel::explain(const Drive& drive, std::optional<int32_t> dissenter, Done done,
                       std::string held) {
    const auto mountPaths = drive.mountPaths();
    background_.run(scanJob(mountPaths, dissenter), [this, drive, done, held](Scanned scanned) {
        // Emptiness is read before the assessments are moved into the Readiness.
        const bool nothing = scanned.assessments.empty();
        auto readiness = std::make_shared<Readiness>(drive, std::move(scanned.assessments),
                                                     scanned.sawEverything);
        readiness->setIncomplete(scanned.incomplete);
        readiness->applyRules(alwaysClose());
        // The notes take precedence in this order: a scan cut short, the ejector's held note, a
        // holder the user cannot see, and nothing visible.
        if (scanned.incomplete)
            readiness->setNote(DetailsWorkflow::cutShortNote(*scanned.incomplete));
        else if (!held.empty())
            readiness->setNote(held);
        else if (readiness->hiddenHolder())
            // A look as the user cannot see other users' programs: what holds the drive may
            // hold it for good, and may be writing.
            readiness->setNote("Nothing Quorvel can see is holding it, so another user's program "
                               "or a " +
                               here(PlatformTerms::systemHelper) +
                               " holds it. With full access, Quorvel would show which.");
        else if (nothing)
            readiness->setNote("Nothing visible is holding it. It's probably a " +
                               here(PlatformTerms::systemHelper) + " (often " +
                               here(PlatformTerms::indexer) + ") that lets go in a few seconds.");
        setReadiness(readiness);
        // With no presenter factory, the readiness is still stored and watched, but no window
        // appears.
        if (auto* presenter = panel())
            presenter->show();
        details_->watchWriters(readiness);
        if (done)
            done();
    });
}

void AppModel::finished(const Drive& drive) {
    notify(sentences::safeToUnplug(drive));
    // A queued drive that went by another way has nothing left to wait for.
    if (std::erase_if(queued_, [&](const Drive& d) { return d.id == drive.id; }) > 0)
        emit queuedChanged();
    // The window closes and the next queued drive gets its turn only when the drive that went is
    // the one being shown.
    if (readiness_ && readiness_->drive().id == drive.id) {
        setReadiness(nullptr);
        if (panel_)
            panel_->orderOut();
        showNextQueued();
    }
    monitor_->refresh();
}

std::string AppModel::heldNote(const EjectResult& result) {
    return joined(result.notes(), " ");
}

// Follow-up actions of the details window

void AppModel::closeAndEject(Done done) {
    details_->closeAndEject(std::move(done));
}

void AppModel::checkAgain(Done done) {
    details_->checkAgain(std::move(done));
}

void AppModel::forceEject(Done done) {
    details_->forceEject(std::move(done));
}

void AppModel::stopIndexing(Done done) {
    details_->stopIndexing(std::move(done));
}

void AppModel::setUpFullAccess(Done done) {
    auto registerHelper = services_.helper.registerHelper;
    // Bumping the counter makes any read already running drop its result.
    ++stateReads_; // a read that started before the registration ends says nothing of it
    background_.run([registerHelper] { return registerHelper(true); },
                    [this, done](std::pair<HelperState, std::optional<std::string>> answer) {
                        const auto& [state, error] = answer;
                        setHelperState(state);
                        // An error is logged only if the helper did not end up on.
                        if (error && state != HelperState::on)
                            services_.log("helper register failed: " + *error);
                        if (done)
                            done();
                    });
}

// Eject All and the queue

void AppModel::ejectAll(bool fromShortcut, Done done) {
    const auto drives = Drive::group(monitor_->volumes());
    const std::string shownID = readiness_ ? readiness_->drive().id : std::string();
    std::vector<Drive> eligible;
    // The batch skips drives that are busy, the drive whose details are shown, and drives the
    // preferences leave out of Eject All.
    for (const auto& drive : drives)
        if (!busy_.contains(drive.id) && !(readiness_ && drive.id == shownID) &&
            !services_.preferences->isSkippedInEjectAll(drive))
            eligible.push_back(drive);
    if (eligible.empty()) {
        if (fromShortcut)
            notify("No drives to eject");
        if (done)
            done();
        return;
    }
    // All eligible drives are marked in one set, so there is a single busyChanged.
    auto marked = busy_;
    for (const auto& drive : eligible)
        marked.insert(drive.id);
    setBusy(std::move(marked));

    auto ejector = ejector_;
    background_.run(
        [ejector, eligible] { return BatchEject::run(eligible, *ejector); },
        [this, eligible, done](BatchEject::Outcome outcome) {
            auto unmarked = busy_;
            for (const auto& drive : eligible)
                unmarked.erase(drive.id);
            setBusy(std::move(unmarked));
            monitor_->refresh();

            // Outcome ids are matched against the eligible drives, and ids not among them are
            // ignored.
            auto byID = [&](const std::string& id) -> const Drive* {
                for (const auto& drive : eligible)
                    if (drive.id == id)
                        return &drive;
                return nullptr;
            };
            std::vector<Drive> busyDrives;
            for (const auto& id : outcome.busyIDs())
                if (const Drive* drive = byID(id))
                    busyDrives.push_back(*drive);
            std::vector<Drive> ejected;
            for (const auto& drive : eligible)
                if (std::find(outcome.ejected.begin(), outcome.ejected.end(), drive.id) !=
                    outcome.ejected.end())
                    ejected.push_back(drive);

            // The summary may be absent. The third argument says whether every drive went without
            // trouble.
            if (const auto summary = sentences::ejectAllSummary(
                    eligible.size(), ejected, busyDrives.empty() && outcome.failed.empty()))
                notify(*summary);
            for (const auto& [id, message] : outcome.failed) {
                const Drive* drive = byID(id);
                notify(drive ? sentences::couldntEject(*drive) : sentences::couldntEject(id),
                       message);
            }

            // The first busy drive is explained now and the rest are queued. For example, busy A,
            // B and C gives a queue of B and C and a window for A. done waits for the window.
            if (!busyDrives.empty()) {
                const auto found = outcome.busy.find(busyDrives.front().id);
                if (found != outcome.busy.end()) {
                    if (const auto* busy = found->second.asBusy()) {
                        setQueued(std::vector<Drive>(busyDrives.begin() + 1, busyDrives.end()));
                        explain(busyDrives.front(), busy->dissenter, done, heldNote(found->second));
                        return;
                    }
                }
            }
            if (done)
                done();
        });
}

void AppModel::showNextQueued() {
    std::set<std::string> present;
    for (const auto& drive : Drive::group(monitor_->volumes()))
        present.insert(drive.id);
    // Drives unplugged while they waited are dropped from the queue.
    std::erase_if(queued_, [&](const Drive& drive) { return !present.contains(drive.id); });
    emit queuedChanged();
    if (queued_.empty())
        return;
    const Drive next = queued_.front();
    // The drive is taken off the queue before its eject, so it is never tried twice.
    queued_.erase(queued_.begin());
    emit queuedChanged();
    // A retried drive that goes (or fails) takes no window: the one after it has its turn, so
    // no queued drive is left behind without a word.
    QPointer<AppModel> self(this);
    // If the retry ejects or fails, no window is open and the next drive follows at once. If it is
    // busy, explain() opens a window and the queue waits for finished().
    eject(next, [self] {
        if (self && !self->readiness_)
            self->showNextQueued();
    });
}

} // namespace quorvel
