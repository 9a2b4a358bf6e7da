/*
 * Runs the details window's follow-up actions on the shown drive: close and eject, check again,
 * force eject and stop indexing. Each action reads the model's current readiness, bails out (still
 * calling `done`) when there is none or it is already working, sets a working phase, runs the
 * blocking part on a worker through `background_`, and applies the answer on the main thread.
 * `rescan` and `applyLook` fold a fresh look into the readiness. Most paths end in `endStep`,
 * which returns to review, starts the writers watch, refreshes the volume list and calls `done`.
 */
#include "App/Model/DetailsWorkflow.h"

#include "App/Model/Sentences.h"
#include "App/Model/Terms.h"
#include "Core/ProcessControl.h"
#include "Core/VolumeMonitor.h"
#include "Shared/Text.h"

#include <QTimer>
#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace quorvel {

using Phase = Readiness::Phase;

// Results come back through the model's executor and are dropped once the model is gone, so the
// main-thread lambdas below may capture `this`.
DetailsWorkflow::DetailsWorkflow(AppModel& model)
    : model_(model), background_(model.executor_, &model) {}

void DetailsWorkflow::rescan(const std::shared_ptr<Readiness>& readiness,
                             std::optional<int32_t> dissenter, Done done) {
    // The mount paths are copied here so the worker never reads the readiness.
    const auto mountPaths = readiness->drive().mountPaths();
    background_.run(model_.scanJob(mountPaths, dissenter),
                    [this, readiness, dissenter, done](AppModel::Scanned scanned) {
                        applyLook(readiness, dissenter, std::move(scanned));
                        if (done)
                            done();
                    });
}

void DetailsWorkflow::applyLook(const std::shared_ptr<Readiness>& readiness,
                                std::optional<int32_t> dissenter, AppModel::Scanned scanned) {
    auto fresh = std::move(scanned.assessments);
    // The merge below happens only without a dissenter; with one, the fresh list replaces the old
    // one as it is.
    if (!dissenter) {
        // A holder only the system named stays listed while it lives: a scan cannot see it again.
        std::set<int32_t> freshPids;
        for (const auto& a : fresh)
            freshPids.insert(a.id());
        std::vector<Assessment> kept;
        // Example: the old list holds pid 812 named only by the system, the fresh scan lacks it
        // and `isAlive(812)` is true, so 812 is appended to the fresh list.
        for (const auto& old : readiness->assessments())
            if (old.holder.namedByMacOSOnly && !freshPids.contains(old.id()) &&
                model_.services_.isAlive(old.id()))
                kept.push_back(old);
        fresh.insert(fresh.end(), kept.begin(), kept.end());
    }
    // The previous cut-short reason is kept so its note can be recognised and cleared below.
    const auto before = readiness->incomplete();
    readiness->setAssessments(std::move(fresh));
    readiness->setSawEverything(scanned.sawEverything);
    readiness->setIncomplete(scanned.incomplete);
    // Rules are applied after the new list is in place, with the model's always-close set.
    readiness->applyRules(model_.alwaysClose());
    // The list may miss something while a look is cut short; a whole look ends that warning.
    // The system's reason for a refusal stays: the window points to it (the check line still
    // says the look was cut short).
    if (scanned.incomplete && !readiness->refused())
        readiness->setNote(cutShortNote(*scanned.incomplete));
    else if (before && readiness->note() == cutShortNote(*before))
        readiness->setNote(std::nullopt);
}

// The text must depend only on `why`: `applyLook` recognises its own note by comparing against it.
std::string DetailsWorkflow::cutShortNote(const std::string& why) {
    return "Quorvel couldn't finish looking at what's using it (" + why +
           "), so this list may be missing something. Check again in a moment.";
}

std::string DetailsWorkflow::cutShortCheckNote(const ResolverReport::CutShortCheck& check) {
    // At the `beforeClosing` stage nothing was closed; at the other stage only the forced quit was
    // skipped.
    const bool closing = check.stage == ResolverReport::CutShortCheck::Stage::beforeClosing;
    return "Quorvel couldn't finish looking at what's using it (" + check.why + "), so it " +
           (closing ? "didn't close anything" : "didn't force what was still open to quit") +
           ". Check again in a moment.";
}

// Empty means the force may go ahead. Called on the worker before forcing and again on the main
// thread for the note; the same look gives the same answer. The first blocking or file-writing
// holder names the refusal.
std::optional<std::string> DetailsWorkflow::forceRefusal(const AppModel::Scanned& look) {
    if (look.incomplete)
        return "Quorvel couldn't finish looking at what's using it (" + *look.incomplete +
               "), so it didn't force the eject. Check again in a moment.";
    for (const auto& a : look.assessments)
        if (a.category == HolderCategory::block || !a.holder.process.writeFiles().empty())
            return sentences::shownName(a.holder.details.displayName()) +
                   " was writing to it, so Quorvel didn't force the eject. Wait until it's "
                   "done, then try again.";
    return std::nullopt;
}

// The watch runs while something writes, and while the window offers the force eject (so that a
// writer that starts later shows up and takes the offer away); only for the shown drive.
bool DetailsWorkflow::worthWatching(const Readiness& readiness) {
    return !readiness.writers().empty() || readiness.attempted();
}

void DetailsWorkflow::watchWriters(const std::shared_ptr<Readiness>& readiness) {
    // Starts at most one loop per readiness, and only for the drive the model shows.
    if (readiness != model_.readiness() || readiness->watching() || !worthWatching(*readiness))
        return;
    readiness->setWatching(true);
    watchLoop(QPointer<AppModel>(&model_), readiness);
}

void DetailsWorkflow::watchLoop(QPointer<AppModel> model, std::shared_ptr<Readiness> readiness) {
    // Clearing `watching` here lets `watchWriters` start a new loop later, e.g. when a writer
    // appears again.
    if (!model || model->readiness() != readiness || !worthWatching(*readiness)) {
        readiness->setWatching(false);
        return;
    }
    // The timer belongs to the readiness, so the loop can still end cleanly after the model.
    Readiness* context = readiness.get();
    // Each pass waits `writersWatch` (3000 ms by default); a pass that finds the window working
    // skips its scan and just schedules the next one.
    QTimer::singleShot(model->services_.timings.writersWatch, context, [model, readiness] {
        if (model && model->readiness() == readiness && readiness->phase().isReview())
            model->details_->rescan(readiness, std::nullopt,
                                    [model, readiness] { watchLoop(model, readiness); });
        else
            watchLoop(model, readiness);
    });
}

// Follow-up actions of the details window

void DetailsWorkflow::endStep(const std::shared_ptr<Readiness>& readiness, const Done& done) {
    // The phase goes back to review before the watch starts, since the watch's timer scans only in
    // review; the volume list is refreshed so an ejected drive drops out.
    readiness->setPhase(Phase::review());
    watchWriters(readiness);
    model_.monitor().refresh();
    if (done)
        done();
}

// The end of an eject from the details window once a busy answer is dealt with: the system's
// reason on a failure, the drive gone on success.
void DetailsWorkflow::endEject(const std::shared_ptr<Readiness>& readiness,
                               const EjectResult& result, const Done& done) {
    // Busy answers never arrive here: callers handle them first. A failure keeps the system's
    // message; anything else counts as ejected.
    if (const auto* failed = result.asFailed())
        refuse(*readiness, failed->message);
    else
        model_.finished(readiness->drive());
    endStep(readiness, done);
}

void DetailsWorkflow::refuse(Readiness& readiness, const std::string& message) {
    readiness.setNote(sentences::systemCouldntEject(message));
    // The refused flag stops `applyLook` from replacing this note with a cut-short note.
    readiness.setRefused(true);
}

std::string DetailsWorkflow::stillBusyNote(const ResolverReport& report,
                                           const std::vector<Assessment>& before) {
    std::vector<std::string> names;
    // Names come in the order of `before`, keeping only ids the resolver reported as still open.
    for (const auto& a : before)
        if (std::find(report.stillOpen.begin(), report.stillOpen.end(), a.id()) !=
            report.stillOpen.end())
            names.push_back(sentences::shownName(a.holder.details.displayName()));
    if (names.empty())
        return "It's still in use. Here's what's holding it now.";
    std::string note = names.front();
    // Example: three names give "<first> and 2 more didn't close yet…"; one name gives just that
    // name.
    if (names.size() >= 2)
        note += " and " + std::to_string(names.size() - 1) + " more";
    return note + " didn't close yet. It may be asking you to save something; check its window.";
}

void DetailsWorkflow::closeAndEject(Done done) {
    auto readiness = model_.readiness();
    // Nothing runs while a writer is listed or another action is working; `done` still fires so a
    // caller's completion is not lost.
    if (!readiness || !readiness->writers().empty() || readiness->phase().isWorking()) {
        if (done)
            done();
        return;
    }
    // With self holders present, the action falls back to a plain check.
    if (!readiness->selfHolders().empty()) {
        checkAgain(std::move(done));
        return;
    }
    // This list is fixed now: the resolver closes it and `stillBusyNote` later names what of it
    // stayed open. Example: two entries give "Closing 2 programs and ejecting…", none gives the
    // waiting text.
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

    // Everything the worker needs is copied on the main thread, so the worker never reads the
    // model.
    const Drive drive = readiness->drive();
    const auto mountPaths = drive.mountPaths();
    auto control = model_.services_.control;
    auto scan = model_.services_.scan;
    auto classify = model_.services_.classify;
    auto ejector = model_.ejector_;
    auto ancestry = model_.services_.ancestry;
    auto sleep = model_.services_.resolverSleep;
    auto config = model_.services_.resolverConfig;
    auto log = model_.services_.log;
    background_.run(
        [=] {
            // Each rescan the resolver asks for looks without a dissenter and passes on whether
            // the look was cut short.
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
            // Busy: the holders are looked up again with the system's dissenter, and the note is
            // picked only after that look has applied: a cut-short check first, then what the
            // ejector named, then the programs that stayed open.
            if (const auto* busy = result.asBusy()) {
                readiness->setRefused(false); // busy now: the holders explain it again
                rescan(readiness, busy->dissenter, [this, readiness, report, toClose, done] {
                    readiness->setAttempted(true);
                    // A look of the window's own that was cut short keeps its note.
                    const std::string held = AppModel::heldNote(report.result);
                    if (!readiness->incomplete())
                        readiness->setNote(report.cutShort ? cutShortCheckNote(*report.cutShort)
                                           : !held.empty() ? held
                                                           : stillBusyNote(report, toClose));
                    endStep(readiness, done);
                });
                return;
            }
            if (const auto* failed = result.asFailed()) {
                // `attempted` keeps the writers watch running after a failed try.
                readiness->setAttempted(true);
                refuse(*readiness, failed->message);
            } else {
                model_.finished(readiness->drive());
            }
            endStep(readiness, done);
        });
}

void DetailsWorkflow::checkAgain(Done done) {
    auto readiness = model_.readiness();
    if (!readiness || readiness->phase().isWorking()) {
        if (done)
            done();
        return;
    }
    readiness->setPhase(Phase::working("Checking\u2026"));
    auto ejector = model_.ejector_;
    const Drive drive = readiness->drive();
    // A plain eject (`false`) doubles as the check: success ejects the drive, busy refreshes the
    // list.
    background_.run([ejector, drive] { return ejector->eject(drive, false); },
                    [this, readiness, done](EjectResult result) {
                        if (const auto* busy = result.asBusy()) {
                            readiness->setRefused(false); // busy now: the holders explain it
                            rescan(readiness, busy->dissenter, [this, readiness, done] {
                                // A whole look clears the old note; a cut-short one keeps the note
                                // `applyLook` just set.
                                if (!readiness->incomplete())
                                    readiness->setNote(std::nullopt);
                                endStep(readiness, done);
                            });
                            return;
                        }
                        endEject(readiness, result, done);
                    });
}

void DetailsWorkflow::forceEject(Done done) {
    auto readiness = model_.readiness();
    // Runs only while the window offers the force, which also rules out a second run while one is
    // working.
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
        AppModel::Scanned look;
        std::optional<EjectResult> result; // none: refused, nothing was done
    };
    background_.run(
        [look = model_.scanJob(drive.mountPaths(), std::nullopt), ejector = model_.ejector_,
         log = model_.services_.log, drive] {
            // The look runs on the worker immediately before forcing; `result` stays empty when
            // that look refuses.
            Forced forced{look(), std::nullopt};
            if (!forceRefusal(forced.look)) {
                // Only a look that saw what holds the drive may say that nothing wrote.
                const bool blind =
                    Readiness::hiddenHolder(forced.look.assessments, forced.look.sawEverything);
                log("FORCE eject " + joined(drive.mountPaths(), ", ") +
                    (blind ? " (user confirmed; writing not checked)"
                           : " (user confirmed; nothing was writing)"));
                forced.result = ejector->eject(drive, true);
            }
            return forced;
        },
        [this, readiness, done](Forced forced) {
            // The refusal is worked out before `applyLook` takes the look by move.
            const auto refusal = forceRefusal(forced.look);
            applyLook(readiness, std::nullopt, std::move(forced.look));
            if (!forced.result) {
                readiness->setNote(refusal);
                endStep(readiness, done);
                return;
            }
            // A refusal even of the force leaves the drive shown with its own note instead of the
            // system's message.
            if (forced.result->isBusy()) {
                readiness->setNote("Even a force eject was refused. Try again in a moment.");
                endStep(readiness, done);
                return;
            }
            endEject(readiness, *forced.result, done);
        });
}

void DetailsWorkflow::stopIndexing(Done done) {
    auto readiness = model_.readiness();
    // Switching indexing needs the helper to be on.
    if (!readiness || readiness->phase().isWorking() ||
        model_.helperState() != AppModel::HelperState::on) {
        if (done)
            done();
        return;
    }
    readiness->setPhase(Phase::working("Asking " + std::string(PlatformTerms::indexer) +
                                       " to stop indexing\u2026"));
    const auto mountPaths = readiness->drive().mountPaths();
    auto setSpotlight = model_.services_.helper.setSpotlight;
    using Answers = std::vector<std::pair<bool, std::string>>;
    background_.run(
        [mountPaths, setSpotlight] {
            Answers answers;
            // One answer per mount path, in the same order, so answer `i` pairs with
            // `mountPaths[i]` below.
            for (const auto& path : mountPaths)
                answers.push_back(setSpotlight(false, path));
            return answers;
        },
        [this, readiness, mountPaths, done](Answers answers) {
            std::vector<std::string> failures;
            for (size_t i = 0; i < answers.size(); ++i) {
                const auto& [ok, message] = answers[i];
                model_.services_.log("indexing off " + mountPaths[i] + " via helper \u2192 " +
                                     (ok ? std::string("ok") : "failed: " + message));
                if (!ok)
                    failures.push_back(message);
            }
            readiness->setPhase(Phase::review());
            // Any failure stops here with the first message: no date is stored, no eject follows,
            // and no watch or refresh starts.
            if (!failures.empty()) {
                readiness->setNote(std::string(PlatformTerms::indexer) +
                                   " didn't stop: " + failures.front());
                if (done)
                    done();
                return;
            }
            const auto now = model_.services_.now();
            // Every volume of the drive is stamped with the same time, keyed by volume name; a
            // name seen twice keeps one entry.
            model_.services_.preferences->modifySpotlightOff(
                [&](std::map<std::string, Preferences::Date>& drives) {
                    for (const auto& volume : readiness->drive().volumes)
                        drives[volume.name] = now;
                });
            QPointer<AppModel> self(&model_);
            // After `indexingPause` (1000 ms by default) the close-and-eject runs with the same
            // `done`; the phase is already review, so its working guard lets it through.
            QTimer::singleShot(model_.services_.timings.indexingPause, &model_, [self, done] {
                if (self)
                    self->closeAndEject(done);
            });
        });
}

} // namespace quorvel
