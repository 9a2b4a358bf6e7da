#pragma once

#include "App/Model/AppModel.h"
#include "App/Model/Background.h"
#include "App/Model/Readiness.h"
#include "Core/Resolver.h"
#include "Shared/Holder.h"

#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// The details window's follow-up actions on the drive it shows (close and eject, check again,
// force eject, stop indexing) and the writers watch that keeps its holder list fresh.
//
// Part of the app model, which owns it and holds the drive shown, the services and the end of a
// drive (`finished`). Like the model it lives on the main thread; every action keeps the
// `Readiness` it started with, shows its progress in the phase and its outcome in the note, and
// ends with the phase back at review.
class DetailsWorkflow {
public:
    using Done = AppModel::Done;

    explicit DetailsWorkflow(AppModel& model);
    DetailsWorkflow(const DetailsWorkflow&) = delete;
    DetailsWorkflow& operator=(const DetailsWorkflow&) = delete;

    // Closes the chosen holders and ejects; the app itself holding the drive checks again.
    void closeAndEject(Done done = {});
    void checkAgain(Done done = {});
    // Only after a failed attempt and while nothing writes; looks again first and forces only
    // when that look is whole and finds nothing writing.
    void forceEject(Done done = {});
    // Switches the indexer off for the shown drive through the helper, then closes and ejects.
    void stopIndexing(Done done = {});
    // Watches the shown drive while something writes or the force eject is offered.
    void watchWriters(const std::shared_ptr<Readiness>& readiness);

    // The note after a close-and-eject run that left the drive busy.
    static std::string stillBusyNote(const ResolverReport& report,
                                     const std::vector<Assessment>& before);
    // The note while the last look at the shown drive was cut short.
    static std::string cutShortNote(const std::string& why);
    // The note after a close-and-eject run whose writer check was cut short.
    static std::string cutShortCheckNote(const ResolverReport::CutShortCheck& check);

private:
    void rescan(const std::shared_ptr<Readiness>& readiness, std::optional<int32_t> dissenter,
                Done done);
    // The fresh look of a re-scan into the shown drive's model.
    void applyLook(const std::shared_ptr<Readiness>& readiness, std::optional<int32_t> dissenter,
                   AppModel::Scanned scanned);
    // Why a look forbids the force eject: cut short, or something writes; none when it may go.
    static std::optional<std::string> forceRefusal(const AppModel::Scanned& look);
    static bool worthWatching(const Readiness& readiness);
    static void watchLoop(QPointer<AppModel> model, std::shared_ptr<Readiness> readiness);
    void endStep(const std::shared_ptr<Readiness>& readiness, const Done& done);
    void endEject(const std::shared_ptr<Readiness>& readiness, const EjectResult& result,
                  const Done& done);
    // An eject from the window refused for a reason other than busy: the reason is the note.
    static void refuse(Readiness& readiness, const std::string& message);

    AppModel& model_;
    Background background_;
};

} // namespace quorvel
