/*
 * Composes the full-access wording shown to the user, filling in the platform's own names for
 * system helpers and the indexer through Look::term. Each function returns a fresh value struct,
 * and only status varies with the helper state.
 */
#include "App/UI/FullAccessTexts.h"

#include "App/UI/Look.h"

namespace quorvel::ui {

namespace {

namespace Terms = PlatformTerms;
using State = HelperConnection::State;

QString helpers() {
    return Look::term(Terms::systemHelpers);
}

QString indexer() {
    return Look::term(Terms::indexer);
}

// Upper-cases only the first character, so a term written for mid-sentence use can open a
// sentence; an empty term is returned unchanged.
QString capitalized(QString s) {
    if (!s.isEmpty())
        s[0] = s[0].toUpper();
    return s;
}

} // namespace

FullAccessTexts::Status FullAccessTexts::status(State state) {
    switch (state) {
    case State::off:
        // Only the off state has a button; on and unavailable leave it empty, which the status
        // widget reads as no button.
        return {"lock.shield", "Full access is off",
                "Without it, Quorvel still frees most drives. With it, Quorvel can also see " +
                    helpers() + " like " + indexer() +
                    " that hold a drive, and ask them to let go.",
                QStringLiteral("Set Up Full Access…")};
    case State::on:
        return {"checkmark.shield.fill",
                "Full access is on",
                "Quorvel can see " + helpers() + " like " + indexer() +
                    " and ask them to let go of a drive.",
                {}};
    case State::unavailable:
        // The unavailable explanation is the platform's install term alone, with no helpers or
        // indexer named.
        return {"lock.shield",
                "Full access isn't available in this copy",
                Look::term(Terms::fullAccessInstall),
                {}};
    }
    // Reached only for a value outside the three cases; every field is empty, so there is no text
    // and no button.
    return {};
}

FullAccessTexts::Invitation FullAccessTexts::invitation() {
    return {QStringLiteral("Full access is off"),
            "Lets Quorvel see " + helpers() + " like " + indexer() +
                " that can hold a drive, and ask them to let go.",
            QStringLiteral("Set Up…")};
}

FullAccessTexts::Hint FullAccessTexts::hint() {
    // helpers() is capitalized here because it opens the sentence.
    return {capitalized(helpers()) + " like " + indexer() +
                " are hidden from Quorvel right now. With full access, Quorvel can see them and "
                "ask " +
                indexer() + " to stop indexing the drive.",
            QStringLiteral("Set Up Full Access…")};
}

} // namespace quorvel::ui
