#pragma once

#include "Core/Ejector.h"
#include "Shared/Holder.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel {

class Drive;
class ProcessControlling;

struct ResolverConfig {
    double grace = 3.0;      // seconds to wait for politely closed processes
    double poll = 0.2;       // seconds between liveness checks
    int ejectAttempts = 5;   // eject attempts while the drive stays busy
    double retryDelay = 2.0; // seconds between two eject attempts

    bool operator==(const ResolverConfig&) const = default;
};

struct ResolverReport {
    // Beyond the three every caller knows: `lookCutShort`, left alone because the writer check
    // before closing could not look at everything; `notChosen`, a closable holder whose kind the
    // caller did not ask to close (the command line's options; the resolver never records it).
    enum class SkipReason { notClosable, startedWriting, parentOfWriter, lookCutShort, notChosen };

    // One thing the resolver did.
    struct Step {
        struct Gentle {
            int32_t pid = 0;
            HolderAction action = HolderAction::term;
            bool operator==(const Gentle&) const = default;
        };
        struct Forced {
            int32_t pid = 0;
            bool operator==(const Forced&) const = default;
        };
        struct Skipped {
            int32_t pid = 0;
            SkipReason reason = SkipReason::notClosable;
            bool operator==(const Skipped&) const = default;
        };
        struct StillOpen {
            int32_t pid = 0;
            bool operator==(const StillOpen&) const = default;
        };
        struct EjectAttempt {
            int attempt = 1;
            bool operator==(const EjectAttempt&) const = default;
        };

        std::variant<Gentle, Forced, Skipped, StillOpen, EjectAttempt> value;

        static Step gentle(int32_t pid, HolderAction action) { return {Gentle{pid, action}}; }
        static Step forced(int32_t pid) { return {Forced{pid}}; }
        static Step skipped(int32_t pid, SkipReason reason) { return {Skipped{pid, reason}}; }
        static Step stillOpen(int32_t pid) { return {StillOpen{pid}}; }
        static Step ejectAttempt(int attempt) { return {EjectAttempt{attempt}}; }

        bool operator==(const Step&) const = default;
    };

    // A writer check whose look was cut short: it cannot tell that nothing writes, so nothing
    // was closed (before the polite close) or killed (before the kill) on its strength.
    struct CutShortCheck {
        enum class Stage { beforeClosing, beforeKilling };
        Stage stage = Stage::beforeClosing;
        std::string why;             // the scan's reason ("lsof ran out of time")
        std::vector<int32_t> spared; // left alone because of it, in order

        bool operator==(const CutShortCheck&) const = default;
    };

    std::vector<Step> steps;
    std::vector<int32_t> ended;     // pids of `closing` gone by the end
    std::vector<int32_t> stillOpen; // asked to close, still alive after the wait
    std::vector<int32_t> skipped;   // left alone, for any SkipReason
    std::optional<CutShortCheck> cutShort;
    EjectResult result = EjectResult::failed("not run");

    bool operator==(const ResolverReport&) const = default;
};

// "notClosable", "startedWriting", "parentOfWriter", "lookCutShort", "notChosen".
std::string_view toString(ResolverReport::SkipReason reason);
std::optional<ResolverReport::SkipReason> skipReasonFromString(std::string_view text);
// As the command line prints a step: "gentle(pid: 412, action: term)", "ejectAttempt(2)".
std::string describe(const ResolverReport::Step& step);

// Closes the holders the user chose, sparing writers and their ancestors, then ejects. Blocking
// and strictly sequential; run it on a worker thread. The only code that closes holders. A writer
// check whose look was cut short closes and kills nothing on its strength (the report says so);
// the eject is still tried, which a drive that is still held simply answers busy.
class Resolver {
public:
    // A fresh scan and classification of the drive, and why that scan was cut short (none when
    // it ran to its end).
    struct Look {
        std::vector<Assessment> assessments;
        std::optional<std::string> incomplete;
    };
    using RescanFunction = std::function<Look()>;
    using AncestryFunction = std::function<std::set<int32_t>(int32_t pid)>;
    using SleepFunction = std::function<void(double seconds)>;
    using LogFunction = std::function<void(const std::string& line)>;

    // Empty functions take the defaults: ancestry from a fresh process inspector, a sleep on the
    // boot-time clock, and the shared action log.
    Resolver(std::shared_ptr<const ProcessControlling> control, std::shared_ptr<Ejecting> ejector,
             RescanFunction rescan, AncestryFunction ancestry = {}, SleepFunction sleep = {},
             ResolverConfig config = {}, LogFunction log = {});

    ResolverReport run(const Drive& drive, const std::vector<Assessment>& closing) const;

    const ResolverConfig& config() const { return config_; }

private:
    std::vector<Assessment> dropWriters(const std::vector<Assessment>& candidates,
                                        const std::vector<Assessment>& fresh,
                                        ResolverReport& report) const;
    // The writer check before `stage`: the candidates that may still be closed, none when the
    // look was cut short (what it did see writing is still skipped as such).
    std::vector<Assessment> checkWriters(const std::vector<Assessment>& candidates,
                                         ResolverReport::CutShortCheck::Stage stage,
                                         ResolverReport& report) const;
    void gentle(const Assessment& target, ResolverReport& report) const;
    std::vector<Assessment> waitForExit(const std::vector<Assessment>& targets) const;

    std::shared_ptr<const ProcessControlling> control_;
    std::shared_ptr<Ejecting> ejector_;
    RescanFunction rescan_;
    SleepFunction sleep_;
    ResolverConfig config_;
    LogFunction log_;
    AncestryFunction ancestry_;
};

// The grace as the kill line writes it: shortest form that reads back, at least one decimal.
std::string formatSeconds(double seconds);

} // namespace quorvel
