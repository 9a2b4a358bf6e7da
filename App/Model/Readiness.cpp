/*
 * Implements the drive's window model as setters that store and notify only on change, plus
 * queries recomputed from the current look on each call. The queries combine assessments,
 * sawEverything and incomplete with the user's ticks and the attempted flag to decide writers,
 * what gets closed, suspected hidden holders, the force offer and the default button's label.
 */
#include "App/Model/Readiness.h"

#include "App/Model/Sentences.h"

#include <algorithm>
#include <map>

namespace quorvel {

namespace {

// Copies the assessments that pass pred, keeping their original order.
template <class Pred>
std::vector<Assessment> filtered(const std::vector<Assessment>& all, Pred pred) {
    std::vector<Assessment> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), pred);
    return out;
}

} // namespace

Readiness::Readiness(Drive drive, std::vector<Assessment> assessments, bool sawEverything,
                     QObject* parent)
    : QObject(parent), drive_(std::move(drive)), assessments_(std::move(assessments)),
      sawEverything_(sawEverything) {}

Readiness::~Readiness() = default;

void Readiness::setAssessments(std::vector<Assessment> assessments) {
    if (assessments == assessments_)
        return;
    assessments_ = std::move(assessments);
    emit assessmentsChanged();
}

void Readiness::setSawEverything(bool sawEverything) {
    if (sawEverything == sawEverything_)
        return;
    sawEverything_ = sawEverything;
    emit sawEverythingChanged();
}

void Readiness::setIncomplete(std::optional<std::string> incomplete) {
    if (incomplete == incomplete_)
        return;
    incomplete_ = std::move(incomplete);
    emit incompleteChanged();
}

void Readiness::setChosen(std::set<std::string> chosen) {
    if (chosen == chosen_)
        return;
    chosen_ = std::move(chosen);
    emit chosenChanged();
}

void Readiness::insertChosen(const std::string& id) {
    chosen_.insert(id);
    emit chosenChanged();
}

void Readiness::removeChosen(const std::string& id) {
    chosen_.erase(id);
    emit chosenChanged();
}

void Readiness::setPhase(Phase phase) {
    if (phase == phase_)
        return;
    phase_ = std::move(phase);
    emit phaseChanged();
}

// Clearing refused here is what ends it on any new note, so a caller marking a refusal must set
// refused after the note, not before.
void Readiness::setNote(std::optional<std::string> note) {
    if (note == note_)
        return;
    note_ = std::move(note);
    setRefused(false);
    emit noteChanged();
}

void Readiness::setAttempted(bool attempted) {
    if (attempted == attempted_)
        return;
    attempted_ = attempted;
    emit attemptedChanged();
}

void Readiness::setRefused(bool refused) {
    if (refused == refused_)
        return;
    refused_ = refused;
    emit refusedChanged();
}

void Readiness::setWatching(bool watching) {
    if (watching == watching_)
        return;
    watching_ = watching;
    emit watchingChanged();
}

// Groups are built once per call; insertChosen notifies for every match, even one already ticked.
void Readiness::applyRules(const std::set<std::string>& rules) {
    for (const auto& group : groups())
        if (group.category == HolderCategory::ask && group.closable() && rules.contains(group.id))
            insertChosen(group.id);
}

std::vector<Assessment> Readiness::writers() const {
    return filtered(assessments_,
                    [](const Assessment& a) { return a.category == HolderCategory::block; });
}

std::vector<Assessment> Readiness::selfHolders() const {
    return filtered(assessments_,
                    [](const Assessment& a) { return a.category == HolderCategory::self; });
}

bool Readiness::hiddenHolder() const {
    return hiddenHolder(assessments_, sawEverything_);
}

// True only when the look could not see everything and found no holder at all; with sawEverything
// false and one assessment it gives false.
bool Readiness::hiddenHolder(const std::vector<Assessment>& assessments, bool sawEverything) {
    return !sawEverything && assessments.empty();
}

bool Readiness::writerCheckWhole() const {
    return !incomplete_ && !hiddenHolder();
}

bool Readiness::nothingWriting() const {
    return writerCheckWhole() && writers().empty();
}

// Unlike nothingWriting this ignores hiddenHolder: a partial-sight look that found nothing still
// offers the force; only a cut-short look or a seen writer withholds it.
bool Readiness::forceOffered() const {
    return attempted_ && !incomplete_ && writers().empty();
}

// Writers are excluded first; of the rest, a holder waits if its category is wait, or if it is not
// the user's own and the helper may not end it.
std::vector<Assessment> Readiness::waiting() const {
    return filtered(assessments_, [](const Assessment& a) {
        if (a.category == HolderCategory::block)
            return false;
        return a.category == HolderCategory::wait || (!a.isOwnedByUser && !a.helperMayEnd);
    });
}

// Closable safe holders are always included; other closable ones only when their group's key is
// ticked in chosen.
std::vector<Assessment> Readiness::toClose() const {
    return filtered(assessments_, [this](const Assessment& a) {
        return a.isClosable() &&
               (a.category == HolderCategory::safe || chosen_.contains(HolderGroup::key(a)));
    });
}

// The map gathers members by key while order keeps each key's first appearance, so groups follow
// the assessments' order, not the map's sorted order; each group takes category and sentence from
// its first member, and members are moved out of the map, which is not read again.
std::vector<HolderGroup> Readiness::groups() const {
    std::map<std::string, std::vector<Assessment>> byKey;
    std::vector<std::string> order;
    for (const auto& a : assessments_) {
        auto key = HolderGroup::key(a);
        auto& members = byKey[key];
        if (members.empty())
            order.push_back(key);
        members.push_back(a);
    }
    std::vector<HolderGroup> out;
    out.reserve(order.size());
    for (auto& key : order) {
        auto& members = byKey[key];
        const Assessment& first = members.front();
        out.push_back(HolderGroup{key, first.rowID, first.title, first.category, first.sentence,
                                  std::move(members)});
    }
    return out;
}

// Broader than hiddenHolder: with partial sight, one holder not owned by the user is enough,
// besides an empty list.
bool Readiness::mightBeHiding() const {
    if (sawEverything_)
        return false;
    return assessments_.empty() ||
           std::any_of(assessments_.begin(), assessments_.end(),
                       [](const Assessment& a) { return !a.isOwnedByUser; });
}

int Readiness::safeCount() const {
    return static_cast<int>(std::count_if(assessments_.begin(), assessments_.end(), [](auto& a) {
        return a.isClosable() && a.category == HolderCategory::safe;
    }));
}

// Writers win, then the user's own holders, then what would be closed; toClose of 3 with safeCount
// 2 gives "Close 3 & Eject", while 2 of 2 safe gives "Close 2 Safe Ones & Eject".
std::string Readiness::primaryTitle() const {
    const auto writing = writers();
    if (!writing.empty())
        return "Waiting for " + sentences::shownName(writing.front().holder.details.displayName());
    if (!selfHolders().empty())
        return "Check Again";
    const auto n = static_cast<int>(toClose().size());
    if (n >= 1) {
        // Every closable safe holder is in toClose, so equal counts mean no ticked non-safe holder
        // is among them.
        if (n == safeCount())
            return n == 1 ? "Close the Safe One & Eject"
                          : "Close " + std::to_string(n) + " Safe Ones & Eject";
        return "Close " + std::to_string(n) + " & Eject";
    }
    return "Try Again";
}

} // namespace quorvel
