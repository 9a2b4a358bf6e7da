#pragma once

#include "Core/HelperConnection.h"

#include <QString>

namespace quorvel::ui {

// What the windows say about full access (the root helper): the settings and onboarding block,
// the menu window's invitation and the details window's hint all take their words from here.
class FullAccessTexts {
public:
    // The block in settings and onboarding; `button` empty: no button in that state.
    struct Status {
        QString symbol, title, explanation, button;
    };
    static Status status(HelperConnection::State state);

    // The menu window's row while full access is off.
    struct Invitation {
        QString title, detail, button;
    };
    static Invitation invitation();

    // The details window's hint while full access is off and something may be hidden.
    struct Hint {
        QString text, button;
    };
    static Hint hint();
};

} // namespace quorvel::ui
