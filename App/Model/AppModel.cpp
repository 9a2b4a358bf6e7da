#include "App/Model/AppModel.h"

#include "App/Model/DetailsPresenter.h"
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

#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace quorvel {

namespace {

using Phase = Readiness::Phase;

std::string here(PlatformTerm term) {
    return std::string(term);
}

std::string couldntEjectTitle(const Drive& drive) {
    return "Couldn't eject " + sentences::quotedList(sentences::volumeNames({drive}));
}

// What the ejector found holding the drive, as the details window's note; empty when nothing.
std::string heldNote(const EjectResult& result) {
    return joined(result.notes(), " ");
}

// Threads for blocking work, one per job. Jobs are handed over by the thread start itself (not
// through Qt's own queue, which the thread sanitizer cannot see into), and a pool can be waited
// for within a limit: work stuck in the system is left to end on its own.
class Workers {
public:
    void start(std::function<void()> job) {
        {
            std::lock_guard lock(state_->mutex);
            ++state_->active;
        }
        auto run = [state = state_](std::function<void()>& job) {
            job();
            job = nullptr; // what it holds goes before the pool hears it ended
            std::lock_guard lock(state->mutex);
            if (--state->active == 0)
                state->idle.notify_all();
        };
        try {
            std::thread([run, job]() mutable { run(job); }).detach();
        } catch (const std::system_error&) { // no thread to be had: late beats never
            run(job);
        }
    }
    bool waitForDone(std::chrono::milliseconds limit) {
        std::unique_lock lock(state_->mutex);
        return state_->idle.wait_for(lock, limit, [&] { return state_->active == 0; });
    }
    bool busy() {
        std::lock_guard lock(state_->mutex);
        return state_->active > 0;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable idle;
        int active = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Blocking work of the model (ejects, scans, resolver runs, helper calls), so that they never
// starve each other. Never destroyed: work abandoned at quit may still end after main.
Workers& workers() {
    static auto* pool = new Workers;
    return *pool;
}

// Volume list reads (statvfs, label probes) that may hang on a dying disk: apart from the
// model's work, so that a stuck read holds up neither the quit nor an eject.
Workers& readers() {
    static auto* pool = new Workers;
    return *pool;
}

std::atomic<bool> abandonedWork{false};

bool processExists(int32_t pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

AppModel::Services withDefaults(AppModel::Services s,
                                const std::shared_ptr<MainExecutor>& executor) {
    if (!s.monitor)
        s.monitor =
            VolumeMonitor::create(backends::diskSession(), executor, [](std::function<void()> job) {
                readers().start(std::move(job));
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

struct AppModel::Scanned {
    std::vector<Assessment> assessments;
    bool sawEverything = false;
    std::optional<std::string> incomplete;
};

AppModel::AppModel(bool notifications, QObject* parent)
    : AppModel(notifications, Services{}, parent) {}

AppModel::AppModel(bool notifications, Services services, QObject* parent)
    : QObject(parent), notifications_(notifications),
      executor_(std::make_shared<QtMainExecutor>()) {
    services_ = withDefaults(std::move(services), executor_);
    monitor_ = services_.monitor;
    indexerInstalled_ = services_.indexerInstalled();
    readHelperStateAtStart();
    ejector_ = services_.ejector;
    if (notifications_ && services_.notifier)
        services_.notifier->setUp();
    watchSettings();
}

// Work still running reads the services the model was given (and their owners may go with the
// model): let it end first, within limits, as a quit must not wait for a udisks call that waits
// for a password or a disk that no longer answers. Results are dropped, as the model is gone.
AppModel::~AppModel() {
    services_.preferences->store().setTroubleHandler({});
    if (!workers().waitForDone(services_.timings.quitGrace) ||
        readers().busy()) // a volume read still stuck in the system
        abandonedWork = true;
}

bool AppModel::leftWorkBehind() {
    return abandonedWork;
}

// systemctl may take its time (10 s each limit): the state is read on a worker. One that
// answers at once is shown from the start; a slow one fills in when it comes.
void AppModel::readHelperStateAtStart() {
    struct Answer {
        std::mutex mutex;
        std::condition_variable arrived;
        std::optional<HelperState> state;
    };
    auto answer = std::make_shared<Answer>();
    const int read = ++stateReads_;
    QPointer<AppModel> self(this);
    workers().start([answer, self, read, state = services_.helper.state, executor = executor_] {
        const HelperState fresh = state();
        {
            std::lock_guard lock(answer->mutex);
            answer->state = fresh;
        }
        answer->arrived.notify_all();
        executor->post([self, read, fresh] {
            if (self && self->stateReads_ == read)
                self->setHelperState(fresh);
        });
    });
    std::unique_lock lock(answer->mutex);
    if (answer->arrived.wait_for(lock, services_.timings.helperStateGrace,
                                 [&] { return answer->state.has_value(); }))
        helperState_ = *answer->state;
}

template <class Work, class Then> void AppModel::background(Work work, Then then) {
    using Result = decltype(work());
    QPointer<AppModel> self(this);
    auto executor = executor_;
    workers().start([self, executor, work = std::move(work), then = std::move(then)]() mutable {
        auto result = std::make_shared<Result>(work());
        executor->post([self, then = std::move(then), result]() mutable {
            if (self)
                then(std::move(*result));
        });
    });
}

// Fields

void AppModel::setBusy(std::set<std::string> busy) {
    if (busy == busy_)
        return;
    busy_ = std::move(busy);
    emit busyChanged();
}

void AppModel::insertBusy(const std::string& id) {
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
    auto state = services_.helper.state;
    const int read = ++stateReads_;
    background([state] { return state(); },
               [this, read](HelperState fresh) {
                   if (read == stateReads_)
                       setHelperState(fresh);
               });
}

void AppModel::setQueued(std::vector<Drive> queued) {
    if (queued == queued_)
        return;
    queued_ = std::move(queued);
    emit queuedChanged();
}

DetailsPresenter* AppModel::panel() {
    if (!panel_ && services_.presenter)
        panel_ = services_.presenter(*this);
    return panel_.get();
}

void AppModel::setPresenterFactory(PresenterFactory factory) {
    services_.presenter = std::move(factory);
}

void AppModel::setNotifier(std::shared_ptr<Notifying> notifier) {
    services_.notifier = std::move(notifier);
    if (notifications_ && services_.notifier)
        services_.notifier->setUp();
}

void AppModel::notify(const std::string& title, const std::optional<std::string>& body) {
    if (services_.notifier)
        services_.notifier->post(title, body);
}

void AppModel::watchSettings() {
    // The store meets its trouble on whatever thread wrote: the user hears of it from here.
    std::weak_ptr<MainExecutor> executor = executor_;
    QPointer<AppModel> self(this);
    auto& store = services_.preferences->store();
    store.setTroubleHandler([executor, self](const Preferences::Store::Trouble& trouble) {
        if (auto main = executor.lock())
            main->post([self, trouble] {
                if (self)
                    self->settingsTrouble(trouble);
            });
    });
    store.setAsideIfBroken();
}

void AppModel::settingsTrouble(const Preferences::Store::Trouble& trouble) {
    using Kind = Preferences::Store::Trouble::Kind;
    const std::string file = services_.preferences->store().file().string();
    if (trouble.kind == Kind::setAside) {
        const std::string aside = trouble.aside.string();
        services_.log("settings reset: " + file + " couldn't be read (" + trouble.reason +
                      "); the old file is kept at " + aside);
        notify("Settings were reset", "Quorvel couldn't read its settings (" + trouble.reason +
                                          "), so it uses the defaults. The old file is kept at " +
                                          aside + ".");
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
    if (busy_.contains(drive.id)) {
        if (done)
            done();
        return;
    }
    insertBusy(drive.id);
    auto ejector = ejector_;
    background([ejector, drive] { return ejector->eject(drive, false); },
               [this, drive, done](EjectResult result) {
                   Done end = [this, drive, done] {
                       monitor_->refresh();
                       removeBusy(drive.id);
                       if (done)
                           done();
                   };
                   if (const auto* busy = result.asBusy()) {
                       explain(drive, busy->dissenter, end, heldNote(result));
                       return;
                   }
                   if (const auto* failed = result.asFailed())
                       notify(couldntEjectTitle(drive), failed->message);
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
        return Scanned{classify(mountPaths, result), result.sawEverything, result.incomplete};
    };
}

void AppModel::explain(const Drive& drive, std::optional<int32_t> dissenter, Done done,
                       std::string held) {
    const auto mountPaths = drive.mountPaths();
    background(scanJob(mountPaths, dissenter), [this, drive, done, held](Scanned scanned) {
        const bool nothing = scanned.assessments.empty();
        auto readiness = std::make_shared<Readiness>(drive, std::move(scanned.assessments),
                                                     scanned.sawEverything);
        readiness->setIncomplete(scanned.incomplete);
        readiness->applyRules(alwaysClose());
        if (scanned.incomplete)
            readiness->setNote(cutShortNote(*scanned.incomplete));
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
        if (auto* presenter = panel())
            presenter->show();
        watchWriters(readiness);
        if (done)
            done();
    });
}

void AppModel::finished(const Drive& drive) {
    notify(sentences::safeToUnplug({drive}));
    // A queued drive that went by another way has nothing left to wait for.
    if (std::erase_if(queued_, [&](const Drive& d) { return d.id == drive.id; }) > 0)
        emit queuedChanged();
    if (readiness_ && readiness_->drive().id == drive.id) {
        setReadiness(nullptr);
        if (panel_)
            panel_->orderOut();
        showNextQueued();
    }
    monitor_->refresh();
}

void AppModel::rescan(const std::shared_ptr<Readiness>& readiness, std::optional<int32_t> dissenter,
                      Done done) {
    const auto mountPaths = readiness->drive().mountPaths();
    background(scanJob(mountPaths, dissenter), [this, readiness, dissenter, done](Scanned scanned) {
        applyLook(readiness, dissenter, std::move(scanned));
        if (done)
            done();
    });
}

void AppModel::applyLook(const std::shared_ptr<Readiness>& readiness,
                         std::optional<int32_t> dissenter, Scanned scanned) {
    auto fresh = std::move(scanned.assessments);
    if (!dissenter) {
        // A holder only the system named stays listed while it lives: a scan cannot see it again.
        std::set<int32_t> freshPids;
        for (const auto& a : fresh)
            freshPids.insert(a.id());
        std::vector<Assessment> kept;
        for (const auto& old : readiness->assessments())
            if (old.holder.namedByMacOSOnly && !freshPids.contains(old.id()) &&
                services_.isAlive(old.id()))
                kept.push_back(old);
        fresh.insert(fresh.end(), kept.begin(), kept.end());
    }
    const auto before = readiness->incomplete();
    readiness->setAssessments(std::move(fresh));
    readiness->setSawEverything(scanned.sawEverything);
    readiness->setIncomplete(scanned.incomplete);
    readiness->applyRules(alwaysClose());
    // The list may miss something while a look is cut short; a whole look ends that warning.
    // The system's reason for a refusal stays: the window points to it (the check line still
    // says the look was cut short).
    if (scanned.incomplete && !readiness->refused())
        readiness->setNote(cutShortNote(*scanned.incomplete));
    else if (before && readiness->note() == cutShortNote(*before))
        readiness->setNote(std::nullopt);
}

std::string AppModel::cutShortNote(const std::string& why) {
    return "Quorvel couldn't finish looking at what's using it (" + why +
           "), so this list may be missing something. Check again in a moment.";
}

std::string AppModel::cutShortCheckNote(const ResolverReport::CutShortCheck& check) {
    const bool closing = check.stage == ResolverReport::CutShortCheck::Stage::beforeClosing;
    return "Quorvel couldn't finish looking at what's using it (" + check.why + "), so it " +
           (closing ? "didn't close anything" : "didn't force what was still open to quit") +
           ". Check again in a moment.";
}

std::optional<std::string> AppModel::forceRefusal(const Scanned& look) {
    if (look.incomplete)
        return "Quorvel couldn't finish looking at what's using it (" + *look.incomplete +
               "), so it didn't force the eject. Check again in a moment.";
    for (const auto& a : look.assessments)
        if (a.category == HolderCategory::block || !a.holder.process.writeFiles().empty())
            return a.holder.details.displayName() +
                   " was writing to it, so Quorvel didn't force the eject. Wait until it's "
                   "done, then try again.";
    return std::nullopt;
}

// The watch runs while something writes, and while the window offers the force eject (so that a
// writer that starts later shows up and takes the offer away); only for the shown drive.
bool AppModel::worthWatching(const Readiness& readiness) {
    return !readiness.writers().empty() || readiness.attempted();
}

void AppModel::watchWriters(const std::shared_ptr<Readiness>& readiness) {
    if (readiness != readiness_ || readiness->watching() || !worthWatching(*readiness))
        return;
    readiness->setWatching(true);
    watchLoop(QPointer<AppModel>(this), readiness);
}

void AppModel::watchLoop(QPointer<AppModel> model, std::shared_ptr<Readiness> readiness) {
    if (!model || model->readiness_ != readiness || !worthWatching(*readiness)) {
        readiness->setWatching(false);
        return;
    }
    // The timer belongs to the readiness, so the loop can still end cleanly after the model.
    Readiness* context = readiness.get();
    QTimer::singleShot(model->services_.timings.writersWatch, context, [model, readiness] {
        if (model && model->readiness_ == readiness && readiness->phase().isReview())
            model->rescan(readiness, std::nullopt,
                          [model, readiness] { watchLoop(model, readiness); });
        else
            watchLoop(model, readiness);
    });
}

// Follow-up actions of the details window

void AppModel::endStep(const std::shared_ptr<Readiness>& readiness, const Done& done) {
    readiness->setPhase(Phase::review());
    watchWriters(readiness);
    monitor_->refresh();
    if (done)
        done();
}

// The end of an eject from the details window once a busy answer is dealt with: the system's
// reason on a failure, the drive gone on success.
void AppModel::endEject(const std::shared_ptr<Readiness>& readiness, const EjectResult& result,
                        const Done& done) {
    if (const auto* failed = result.asFailed())
        refuse(*readiness, failed->message);
    else
        finished(readiness->drive());
    endStep(readiness, done);
}

void AppModel::refuse(Readiness& readiness, const std::string& message) {
    readiness.setNote(sentences::systemCouldntEject(readiness.drive(), message));
    readiness.setRefused(true);
}

std::string AppModel::stillBusyNote(const ResolverReport& report,
                                    const std::vector<Assessment>& before) {
    std::vector<std::string> names;
    for (const auto& a : before)
        if (std::find(report.stillOpen.begin(), report.stillOpen.end(), a.id()) !=
            report.stillOpen.end())
            names.push_back(a.holder.details.displayName());
    if (names.empty())
        return "It's still in use. Here's what's holding it now.";
    std::string note = names.front();
    if (names.size() >= 2)
        note += " and " + std::to_string(names.size() - 1) + " more";
    return note + " didn't close yet. It may be asking you to save something; check its window.";
}

void AppModel::closeAndEject(Done done) {
    auto readiness = readiness_;
    if (!readiness || !readiness->writers().empty() || readiness->phase().isWorking()) {
        if (done)
            done();
        return;
    }
    if (!readiness->selfHolders().empty()) {
        checkAgain(std::move(done));
        return;
    }
    const auto toClose = readiness->toClose();
    readiness->setNote(std::nullopt);
    std::string text;
    if (toClose.empty())
        text = "Waiting for the system to let go\u2026";
    else
        text = "Closing " +
               (toClose.size() == 1 ? std::string("1 program")
                                    : std::to_string(toClose.size()) + " programs") +
               " and ejecting\u2026";
    readiness->setPhase(Phase::working(text));

    const Drive drive = readiness->drive();
    const auto mountPaths = drive.mountPaths();
    auto control = services_.control;
    auto scan = services_.scan;
    auto classify = services_.classify;
    auto ejector = ejector_;
    auto ancestry = services_.ancestry;
    auto sleep = services_.resolverSleep;
    auto config = services_.resolverConfig;
    auto log = services_.log;
    background(
        [=] {
            Resolver::RescanFunction rescanFn = [mountPaths, scan, classify] {
                const auto look = scan(mountPaths, std::nullopt);
                return Resolver::Look{classify(mountPaths, look), look.incomplete};
            };
            const Resolver resolver(control(mountPaths), ejector, rescanFn, ancestry, sleep, config,
                                    log);
            return resolver.run(drive, toClose);
        },
        [this, readiness, toClose, done](ResolverReport report) {
            const auto& result = report.result;
            if (const auto* busy = result.asBusy()) {
                readiness->setRefused(false); // busy now: the holders explain it again
                rescan(readiness, busy->dissenter, [this, readiness, report, toClose, done] {
                    readiness->setAttempted(true);
                    // A look of the window's own that was cut short keeps its note.
                    const std::string held = heldNote(report.result);
                    if (!readiness->incomplete())
                        readiness->setNote(report.cutShort ? cutShortCheckNote(*report.cutShort)
                                           : !held.empty() ? held
                                                           : stillBusyNote(report, toClose));
                    endStep(readiness, done);
                });
                return;
            }
            if (const auto* failed = result.asFailed()) {
                readiness->setAttempted(true);
                refuse(*readiness, failed->message);
            } else {
                finished(readiness->drive());
            }
            endStep(readiness, done);
        });
}

void AppModel::checkAgain(Done done) {
    auto readiness = readiness_;
    if (!readiness || readiness->phase().isWorking()) {
        if (done)
            done();
        return;
    }
    readiness->setPhase(Phase::working("Checking\u2026"));
    auto ejector = ejector_;
    const Drive drive = readiness->drive();
    background([ejector, drive] { return ejector->eject(drive, false); },
               [this, readiness, done](EjectResult result) {
                   if (const auto* busy = result.asBusy()) {
                       readiness->setRefused(false); // busy now: the holders explain it
                       rescan(readiness, busy->dissenter, [this, readiness, done] {
                           if (!readiness->incomplete())
                               readiness->setNote(std::nullopt);
                           endStep(readiness, done);
                       });
                       return;
                   }
                   endEject(readiness, result, done);
               });
}

void AppModel::forceEject(Done done) {
    auto readiness = readiness_;
    if (!readiness || !readiness->forceOffered()) {
        if (done)
            done();
        return;
    }
    readiness->setPhase(Phase::working("Force ejecting\u2026"));
    // The window's "nothing is writing" may be seconds old: look again right before forcing,
    // and force only when that look is whole and finds no writer.
    const Drive drive = readiness->drive();
    struct Forced {
        Scanned look;
        std::optional<EjectResult> result; // none: refused, nothing was done
    };
    background(
        [look = scanJob(drive.mountPaths(), std::nullopt), ejector = ejector_, log = services_.log,
         drive] {
            Forced forced{look(), std::nullopt};
            if (!forceRefusal(forced.look)) {
                // Only a look that saw what holds the drive may say that nothing wrote.
                const bool blind = !forced.look.sawEverything && forced.look.assessments.empty();
                log("FORCE eject " + joined(drive.mountPaths(), ", ") +
                    (blind ? " (user confirmed; writing not checked)"
                           : " (user confirmed; nothing was writing)"));
                forced.result = ejector->eject(drive, true);
            }
            return forced;
        },
        [this, readiness, done](Forced forced) {
            const auto refusal = forceRefusal(forced.look);
            applyLook(readiness, std::nullopt, std::move(forced.look));
            if (!forced.result) {
                readiness->setNote(refusal);
                endStep(readiness, done);
                return;
            }
            if (forced.result->isBusy()) {
                readiness->setNote("Even a force eject was refused. Try again in a moment.");
                endStep(readiness, done);
                return;
            }
            endEject(readiness, *forced.result, done);
        });
}

void AppModel::stopIndexing(Done done) {
    auto readiness = readiness_;
    if (!readiness || readiness->phase().isWorking() || helperState_ != HelperState::on) {
        if (done)
            done();
        return;
    }
    readiness->setPhase(
        Phase::working("Asking " + here(PlatformTerms::indexer) + " to stop indexing\u2026"));
    const auto mountPaths = readiness->drive().mountPaths();
    auto setSpotlight = services_.helper.setSpotlight;
    using Answers = std::vector<std::pair<bool, std::string>>;
    background(
        [mountPaths, setSpotlight] {
            Answers answers;
            for (const auto& path : mountPaths)
                answers.push_back(setSpotlight(false, path));
            return answers;
        },
        [this, readiness, mountPaths, done](Answers answers) {
            std::vector<std::string> failures;
            for (size_t i = 0; i < answers.size(); ++i) {
                const auto& [ok, message] = answers[i];
                services_.log("indexing off " + mountPaths[i] + " via helper \u2192 " +
                              (ok ? std::string("ok") : "failed: " + message));
                if (!ok)
                    failures.push_back(message);
            }
            readiness->setPhase(Phase::review());
            if (!failures.empty()) {
                readiness->setNote(here(PlatformTerms::indexer) +
                                   " didn't stop: " + failures.front());
                if (done)
                    done();
                return;
            }
            const auto now = services_.now();
            services_.preferences->modifySpotlightOff(
                [&](std::map<std::string, Preferences::Date>& drives) {
                    for (const auto& volume : readiness->drive().volumes)
                        drives[volume.name] = now;
                });
            QPointer<AppModel> self(this);
            QTimer::singleShot(services_.timings.indexingPause, this, [self, done] {
                if (self)
                    self->closeAndEject(done);
            });
        });
}

void AppModel::setUpFullAccess(Done done) {
    auto registerHelper = services_.helper.registerHelper;
    ++stateReads_; // a read that started before the registration ends says nothing of it
    background([registerHelper] { return registerHelper(true); },
               [this, done](std::pair<HelperState, std::optional<std::string>> answer) {
                   const auto& [state, error] = answer;
                   setHelperState(state);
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
    auto marked = busy_;
    for (const auto& drive : eligible)
        marked.insert(drive.id);
    setBusy(std::move(marked));

    auto ejector = ejector_;
    background(
        [ejector, eligible] { return BatchEject::run(eligible, *ejector); },
        [this, eligible, done](BatchEject::Outcome outcome) {
            auto unmarked = busy_;
            for (const auto& drive : eligible)
                unmarked.erase(drive.id);
            setBusy(std::move(unmarked));
            monitor_->refresh();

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

            if (busyDrives.empty() && outcome.failed.empty()) {
                notify(eligible.size() == 1 ? sentences::safeToUnplug(ejected)
                                            : "All drives are safe to unplug");
            } else if (!ejected.empty()) {
                notify(sentences::safeToUnplug(ejected));
            }
            for (const auto& [id, message] : outcome.failed) {
                const Drive* drive = byID(id);
                notify(drive ? couldntEjectTitle(*drive)
                             : "Couldn't eject " + sentences::quoted(id),
                       message);
            }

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
    std::erase_if(queued_, [&](const Drive& drive) { return !present.contains(drive.id); });
    emit queuedChanged();
    if (queued_.empty())
        return;
    const Drive next = queued_.front();
    queued_.erase(queued_.begin());
    emit queuedChanged();
    // A retried drive that goes (or fails) takes no window: the one after it has its turn, so
    // no queued drive is left behind without a word.
    QPointer<AppModel> self(this);
    eject(next, [self] {
        if (self && !self->readiness_)
            self->showNextQueued();
    });
}

} // namespace quorvel
