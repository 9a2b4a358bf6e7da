#pragma once

#include "App/Model/HolderGroup.h"
#include "Core/Drive.h"
#include "Shared/Holder.h"

#include <QObject>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel {

// The details window's model for one drive that refused to eject: what holds it, what the user
// ticked, whether an action runs and the line under the holder list. Main thread only; shared
// (std::shared_ptr) between the app model, the details window and a writers watch.
//
// Every field but the drive notifies through its signal when a different value is assigned;
// an equal value is stored silently. Inserting into or removing from `chosen` always notifies.
// Derived members are computed on every read.
class Readiness : public QObject {
    Q_OBJECT
    Q_PROPERTY(
        bool sawEverything READ sawEverything WRITE setSawEverything NOTIFY sawEverythingChanged)
    Q_PROPERTY(bool attempted READ attempted WRITE setAttempted NOTIFY attemptedChanged)
    Q_PROPERTY(bool refused READ refused WRITE setRefused NOTIFY refusedChanged)
    Q_PROPERTY(bool watching READ watching WRITE setWatching NOTIFY watchingChanged)

public:
    // `working` with the progress line the footer shows, or `review` (idle).
    class Phase {
    public:
        static Phase review() { return Phase(); }
        static Phase working(std::string text) { return Phase(std::move(text)); }
        bool isWorking() const { return working_; }
        bool isReview() const { return !working_; }
        // The progress line; empty for review.
        const std::string& text() const { return text_; }
        bool operator==(const Phase&) const = default;

    private:
        Phase() = default;
        explicit Phase(std::string text) : working_(true), text_(std::move(text)) {}
        bool working_ = false;
        std::string text_;
    };

    Readiness(Drive drive, std::vector<Assessment> assessments, bool sawEverything,
              QObject* parent = nullptr);
    ~Readiness() override;

    const Drive& drive() const { return drive_; }

    const std::vector<Assessment>& assessments() const { return assessments_; }
    void setAssessments(std::vector<Assessment> assessments);

    bool sawEverything() const { return sawEverything_; }
    void setSawEverything(bool sawEverything);

    // Why the look behind `assessments` was cut short; none when it was whole. Such a look may
    // have missed holders, writers too.
    const std::optional<std::string>& incomplete() const { return incomplete_; }
    void setIncomplete(std::optional<std::string> incomplete);

    // HolderGroup ids ticked to close too.
    const std::set<std::string>& chosen() const { return chosen_; }
    void setChosen(std::set<std::string> chosen);
    void insertChosen(const std::string& id);
    void removeChosen(const std::string& id);

    const Phase& phase() const { return phase_; }
    void setPhase(Phase phase);

    const std::optional<std::string>& note() const { return note_; }
    void setNote(std::optional<std::string> note);

    bool attempted() const { return attempted_; }
    void setAttempted(bool attempted);

    // The note is the system's reason for refusing the last eject from the window for something
    // other than "busy" (not allowed, udisks not running, …): what holds the drive is not the
    // explanation then. Set after that note; any other note ends it.
    bool refused() const { return refused_; }
    void setRefused(bool refused);

    bool watching() const { return watching_; }
    void setWatching(bool watching);

    // Ticks every "ask" group with a closable member whose id is among the rules.
    void applyRules(const std::set<std::string>& rules);

    // Holders saving to the drive (category block).
    std::vector<Assessment> writers() const;
    // The drive is busy with nothing this look could see: a look as the user misses the programs
    // of other users and of the system, writers among them.
    bool hiddenHolder() const;
    // The same for a look that no window shows yet.
    static bool hiddenHolder(const std::vector<Assessment>& assessments, bool sawEverything);
    // The look can vouch for what writes: it ran to its end and nothing holding the drive was
    // out of its sight.
    bool writerCheckWhole() const;
    // "Nothing is writing" holds: no writer, and a whole check to say so.
    bool nothingWriting() const;
    // The force eject may be offered: an attempt failed, the look ran to its end and it saw no
    // writer.
    bool forceOffered() const;
    // The user's own files or folders (category self).
    std::vector<Assessment> selfHolders() const;
    // Holders that let go by themselves or that cannot be reached.
    std::vector<Assessment> waiting() const;
    // What close-and-eject closes: closable holders that are safe or whose group is ticked.
    std::vector<Assessment> toClose() const;
    std::vector<HolderGroup> groups() const;
    // The scan may have missed holders of the system or of other users.
    bool mightBeHiding() const;
    int safeCount() const;
    // Title of the window's default button.
    std::string primaryTitle() const;

signals:
    void assessmentsChanged();
    void sawEverythingChanged();
    void incompleteChanged();
    void chosenChanged();
    void phaseChanged();
    void noteChanged();
    void attemptedChanged();
    void refusedChanged();
    void watchingChanged();

private:
    const Drive drive_;
    std::vector<Assessment> assessments_;
    bool sawEverything_ = false;
    std::optional<std::string> incomplete_;
    std::set<std::string> chosen_;
    Phase phase_ = Phase::review();
    std::optional<std::string> note_;
    bool attempted_ = false;
    bool refused_ = false;
    bool watching_ = false;
};

} // namespace quorvel
