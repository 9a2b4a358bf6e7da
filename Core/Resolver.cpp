/*
 * Frees a drive in stages and then ejects it. run splits the assessments into closable candidates
 * and skipped ones. A fresh look drops any candidate that has started writing or is a writer's
 * ancestor, and each one left is asked gently to close. Those still alive after the grace period
 * are killed only if their category is safe and a second look again finds no writer among them.
 * After that, ejecting is tried up to the configured number of times. Each decision becomes a Step
 * in the report, and each act becomes a line in the action log.
 */
#include "Core/Resolver.h"

#include "Core/ActionLog.h"
#include "Core/Drive.h"
#include "Core/ProcessControlling.h"
#include "Platform/Backends.h"
#include "Platform/ProcessInspecting.h"
#include "Shared/Text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <ctime>

namespace quorvel {

namespace {

using Step = ResolverReport::Step;
using SkipReason = ResolverReport::SkipReason;
using Stage = ResolverReport::CutShortCheck::Stage;

bool contains(const std::vector<int32_t>& list, int32_t pid) {
    return std::find(list.begin(), list.end(), pid) != list.end();
}

// Sleeps on the boot-time clock, which keeps counting while the machine is suspended. An
// interrupted or failed sleep simply returns early.
void sleepContinuous(double seconds) {
    // Written as !(seconds > 0) so that NaN is rejected too, which seconds <= 0 would let through.
    if (!(seconds > 0))
        return;
    timespec deadline{};
    if (::clock_gettime(CLOCK_BOOTTIME, &deadline) != 0)
        return;
    // Worked example: 2.75 s from a clock of 100 s plus 600,000,000 ns gives 102 s plus
    // 1,350,000,000 ns, which the carry turns into 103 s plus 350,000,000 ns.
    const double whole = std::floor(seconds);
    deadline.tv_sec += static_cast<time_t>(whole);
    deadline.tv_nsec += static_cast<long>((seconds - whole) * 1e9);
    if (deadline.tv_nsec >= 1'000'000'000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000L;
    }
    // The deadline is absolute, so a sleep restarted after EINTR still ends at the same moment
    // instead of starting over; any other error ends the loop.
    while (::clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

} // namespace

std::string_view toString(SkipReason reason) {
    switch (reason) {
    case SkipReason::notClosable:
        return "notClosable";
    case SkipReason::startedWriting:
        return "startedWriting";
    case SkipReason::parentOfWriter:
        return "parentOfWriter";
    case SkipReason::lookCutShort:
        return "lookCutShort";
    case SkipReason::notChosen:
        return "notChosen";
    }
    // Reached only for a value outside the enumerators, so the function still returns a defined
    // name.
    return "notClosable";
}

// The inverse of toString over the same five reasons; unknown text gives none, so every name
// toString produces parses back.
std::optional<SkipReason> skipReasonFromString(std::string_view text) {
    for (auto reason :
         {SkipReason::notClosable, SkipReason::startedWriting, SkipReason::parentOfWriter,
          SkipReason::lookCutShort, SkipReason::notChosen})
        if (toString(reason) == text)
            return reason;
    return std::nullopt;
}

std::string describe(const Step& step) {
    struct Printer {
        std::string operator()(const Step::Gentle& s) const {
            return "gentle(pid: " + std::to_string(s.pid) +
                   ", action: " + std::string(caseName(s.action)) + ")";
        }
        std::string operator()(const Step::Forced& s) const {
            return "forced(pid: " + std::to_string(s.pid) + ")";
        }
        std::string operator()(const Step::Skipped& s) const {
            return "skipped(pid: " + std::to_string(s.pid) +
                   ", reason: " + std::string(toString(s.reason)) + ")";
        }
        std::string operator()(const Step::StillOpen& s) const {
            return "stillOpen(pid: " + std::to_string(s.pid) + ")";
        }
        std::string operator()(const Step::EjectAttempt& s) const {
            return "ejectAttempt(" + std::to_string(s.attempt) + ")";
        }
    };
    // std::visit picks the Printer overload for whichever alternative step.value holds.
    return std::visit(Printer{}, step.value);
}

std::string formatSeconds(double seconds) {
    char buffer[64];
    // to_chars without a format gives the shortest text that reads back to the same double: 0.5
    // gives "0.5", 3 gives "3" and then "3.0", and 1e20 gives "1e+20", which is left alone.
    // Infinity and NaN get no suffix because of the isfinite test.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    if (ec != std::errc())
        return std::to_string(seconds);
    std::string text(buffer, end);
    // Shortest round-trip form, but always with a digit after the point (3 -> 3.0).
    if (std::isfinite(seconds) && text.find_first_of(".eE") == std::string::npos)
        text += ".0";
    return text;
}

Resolver::Resolver(std::shared_ptr<const ProcessControlling> control,
                   std::shared_ptr<Ejecting> ejector, RescanFunction rescan,
                   AncestryFunction ancestry, SleepFunction sleep, ResolverConfig config,
                   LogFunction log)
    : control_(std::move(control)), ejector_(std::move(ejector)), rescan_(std::move(rescan)),
      sleep_(std::move(sleep)), config_(config), log_(std::move(log)),
      ancestry_(std::move(ancestry)) {
    // The inspector is captured by value in the lambda, so it lives as long as the resolver's
    // ancestry function does.
    if (!ancestry_) {
        // One inspector per resolver: it indexes the desktop entries once, not per look-up.
        std::shared_ptr<const ProcessInspecting> inspector = backends::processInspector();
        ancestry_ = [inspector](int32_t pid) { return inspector->ancestry(pid); };
    }
    if (!sleep_)
        sleep_ = sleepContinuous;
    if (!log_)
        log_ = [](const std::string& line) { ActionLog::shared().write(line); };
    // The default rescan returns a default Look with no assessments, so no candidate is dropped as
    // a writer.
    if (!rescan_)
        rescan_ = [] { return Look{}; };
}

ResolverReport Resolver::run(const Drive& drive, const std::vector<Assessment>& closing) const {
    ResolverReport report;

    std::vector<Assessment> candidates;
    // Holders that cannot be closed are recorded as skipped for notClosable and are never
    // signalled.
    for (const auto& a : closing) {
        if (a.isClosable()) {
            candidates.push_back(a);
        } else {
            report.steps.push_back(Step::skipped(a.id(), SkipReason::notClosable));
            report.skipped.push_back(a.id());
        }
    }

    if (!candidates.empty()) {
        // The first writer check comes before any signal. It returns no targets when its look was
        // cut short, and then no second check ever runs, so at most one check in a run is cut
        // short.
        const auto targets = checkWriters(candidates, Stage::beforeClosing, report);
        for (const auto& target : targets)
            gentle(target, report);

        std::vector<Assessment> safeLeftovers;
        // Survivors of the gentle round split by category: only safe ones go on to the kill, and
        // any other category is reported still open.
        for (const auto& survivor : waitForExit(targets)) {
            if (survivor.category == HolderCategory::safe) {
                safeLeftovers.push_back(survivor);
            } else {
                report.steps.push_back(Step::stillOpen(survivor.id()));
                report.stillOpen.push_back(survivor.id());
            }
        }

        if (!safeLeftovers.empty()) {
            // A second fresh look, because a holder may have started writing during the grace
            // period.
            const auto killTargets = checkWriters(safeLeftovers, Stage::beforeKilling, report);
            for (const auto& target : killTargets) {
                // A forced step is recorded only when the kill was delivered. A refused target is
                // still waited on below and lands in stillOpen if it lives.
                if (control_->signal(target.holder.details, SIGKILL)) {
                    report.steps.push_back(Step::forced(target.id()));
                    log_("SIGKILL " + target.holder.details.name + " pid " +
                         std::to_string(target.id()) + " (safe, didn't close in " +
                         formatSeconds(config_.grace) + "s)");
                }
            }
            // Those a cut-short check kept from the kill are still open, as its survivors are.
            std::vector<int32_t> open;
            // Only those spared before killing are added here; those spared before closing were
            // already recorded as skipped by checkWriters.
            if (report.cutShort && report.cutShort->stage == Stage::beforeKilling)
                open = report.cutShort->spared;
            for (const auto& survivor : waitForExit(killTargets))
                open.push_back(survivor.id());
            for (int32_t pid : open) {
                report.steps.push_back(Step::stillOpen(pid));
                report.stillOpen.push_back(pid);
            }
        }

        // Gone by the end: neither left alone (for a reason or by a cut-short check) nor open.
        const auto spared = report.cutShort ? report.cutShort->spared : std::vector<int32_t>{};
        // ended is found by exclusion: for closing pids {10, 11, 12} with 11 still open and 12
        // skipped, ended is {10}. Pids spared by a cut-short check are excluded as well.
        for (const auto& a : closing)
            if (!contains(report.stillOpen, a.id()) && !contains(report.skipped, a.id()) &&
                !contains(spared, a.id()))
                report.ended.push_back(a.id());
    }

    // At least one attempt is made even when ejectAttempts is zero or negative. Ejecting is tried
    // whether or not holders remain open, and report.result keeps the last attempt's answer.
    const int attempts = std::max(config_.ejectAttempts, 1);
    for (int n = 1; n <= attempts; ++n) {
        report.steps.push_back(Step::ejectAttempt(n));
        report.result = ejector_->eject(drive, false);
        if (report.result.isSuccess()) {
            log_("ejected " + joined(drive.mountPaths(), ", ") + " (attempt " + std::to_string(n) +
                 ")");
            return report;
        }
        // A failed result stops the retries at once. Any other result that is not a success is
        // retried after retryDelay, with no sleep after the final attempt.
        if (report.result.kind() == EjectResult::Case::failed)
            return report;
        if (n < attempts)
            sleep_(config_.retryDelay);
    }
    return report;
}

std::vector<Assessment> Resolver::checkWriters(const std::vector<Assessment>& candidates,
                                               Stage stage, ResolverReport& report) const {
    // Each call takes a new look. dropWriters runs even when the look is incomplete, so the
    // writers it did see are still recorded with their reasons.
    const Look fresh = rescan_();
    auto kept = dropWriters(candidates, fresh.assessments, report);
    if (!fresh.incomplete)
        return kept;
    // A look cut short may have missed a writer: whoever it did not see writing is left alone.
    ResolverReport::CutShortCheck check{stage, *fresh.incomplete, {}};
    // Every candidate that passed is spared. Before closing they are also recorded as skipped;
    // before killing they are not, since run lists them as still open. The empty return means
    // nobody is signalled at this stage.
    for (const auto& a : kept) {
        check.spared.push_back(a.id());
        // Before the kill they were asked to close already and count as still open.
        if (stage == Stage::beforeClosing) {
            report.steps.push_back(Step::skipped(a.id(), SkipReason::lookCutShort));
            report.skipped.push_back(a.id());
        }
    }
    report.cutShort = std::move(check);
    return {};
}

std::vector<Assessment> Resolver::dropWriters(const std::vector<Assessment>& candidates,
                                              const std::vector<Assessment>& fresh,
                                              ResolverReport& report) const {
    std::set<int32_t> writers;
    for (const auto& a : fresh)
        if (a.category == HolderCategory::block || !a.holder.process.writeFiles().empty())
            writers.insert(a.id());
    std::set<int32_t> ancestors;
    // ancestry includes the pid itself, so the writers are erased from the set afterwards. Since
    // writers are tested first, a writer still reads startedWriting.
    for (int32_t pid : writers)
        ancestors.merge(ancestry_(pid));
    for (int32_t pid : writers)
        ancestors.erase(pid);

    std::vector<Assessment> kept;
    for (const auto& c : candidates) {
        std::optional<SkipReason> reason;
        if (writers.contains(c.id()))
            reason = SkipReason::startedWriting;
        else if (ancestors.contains(c.id()))
            reason = SkipReason::parentOfWriter;
        if (!reason) {
            kept.push_back(c);
            continue;
        }
        report.steps.push_back(Step::skipped(c.id(), *reason));
        report.skipped.push_back(c.id());
        log_("skipped " + c.holder.details.name + " pid " + std::to_string(c.id()) + ": " +
             std::string(toString(*reason)));
    }
    return kept;
}

void Resolver::gentle(const Assessment& target, ResolverReport& report) const {
    const ProcessDetails& details = target.holder.details;
    // Starts as term: whenever the preferred action does not apply or fails, SIGTERM is sent and
    // the step records term. Quit is tried only when the details carry an app name. Whether a
    // signal was delivered is not checked here; waitForExit decides the outcome.
    HolderAction used = HolderAction::term;
    switch (target.action) {
    case HolderAction::hup:
        control_->signal(details, SIGHUP);
        used = HolderAction::hup;
        break;
    case HolderAction::quit:
        if (details.appName && control_->quitApp(details)) {
            used = HolderAction::quit;
        } else {
            control_->signal(details, SIGTERM);
        }
        break;
    case HolderAction::wexelStop:
        if (control_->stopWexelServer(details)) {
            used = HolderAction::wexelStop;
        } else {
            control_->signal(details, SIGTERM);
        }
        break;
    default:
        control_->signal(details, SIGTERM);
        break;
    }
    report.steps.push_back(Step::gentle(target.id(), used));
    log_(std::string(rawText(used)) + " " + details.name + " pid " + std::to_string(target.id()) +
         " [" + target.rowID + "]");
}

std::vector<Assessment> Resolver::waitForExit(const std::vector<Assessment>& targets) const {
    // Timings outside the sensible range still give a bounded, positive number of rounds.
    const double ratio = config_.grace / config_.poll;
    // Worked examples: grace 5 with poll 0.5 gives 10 rounds. A ratio of 0.2 or a negative one is
    // clamped up to 1, a poll of 0 gives infinity and is clamped to 1e9 rounds, and 0/0 gives NaN
    // and 1 round.
    const long long rounds = std::isnan(ratio) ? 1 : std::llround(std::clamp(ratio, 1.0, 1e9));
    const auto stillAlive = [&](const std::vector<Assessment>& list) {
        std::vector<Assessment> out;
        for (const auto& a : list)
            if (control_->isAlive(a.holder.details))
                out.push_back(a);
        return out;
    };
    // Targets are checked once before any sleep, so if all are already gone there is no wait.
    // Otherwise there are at most `rounds` sleeps, and those still alive after the last one are
    // returned.
    auto alive = stillAlive(targets);
    if (alive.empty())
        return alive;
    for (long long r = 1;; ++r) {
        sleep_(config_.poll);
        alive = stillAlive(alive);
        if (r == rounds || alive.empty())
            return alive;
    }
}

} // namespace quorvel
