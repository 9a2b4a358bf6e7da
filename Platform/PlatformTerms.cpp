/*
 * Collects every platform term into one static array, in the header's order, and returns a span
 * over it that stays valid for the whole program.
 */
#include "Platform/PlatformTerms.h"

#include <array>

namespace quorvel::PlatformTerms {

std::span<const PlatformTerm> all() {
    static constexpr std::array terms = {
        system,
        systemHelper,
        systemHelpers,
        systemBadge,
        indexer,
        menuBar,
        hotKey,
        computer,
        dock,
        settingsApp,
        menuBarSettings,
        applicationsFolder,
        fullAccessInstall,
        menuBarTitle,
        upHere,
        upThere,
        hiddenIconHint,
        autoHideHint,
    };
    return terms;
}

} // namespace quorvel::PlatformTerms
