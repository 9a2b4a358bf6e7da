/*
 * Picks the first catalog row that recognises a process, for callers that look up many processes
 * against one catalog. The constructor sorts each row's patterns. Literal ones go into one hash
 * map per field, from the text to the ascending indices of the rows that name it. Globs are kept
 * per row, and app patterns are lower-cased. namedRow collects the literal hits for the process's
 * texts, then walks the rows in catalog order, tries a row's globs only when no literal hit names
 * it, and returns the first recognised row whose `when` condition holds.
 */
#include "Core/HolderMatcher.h"

#include <algorithm>

namespace quorvel {

namespace {

// Every row that names `text` literally, in catalog order (ascending indices).
const std::vector<size_t>*
rowsNaming(const std::unordered_map<std::string, std::vector<size_t>>& map,
           const std::string& text) {
    // The returned pointer aims into the map itself and is null when no row names the text; it
    // stays valid while the map is unchanged.
    const auto it = map.find(text);
    return it == map.end() ? nullptr : &it->second;
}

// False for an empty list, so a row with no globs for a field never matches through it.
template <typename Glob> bool anyMatches(const std::vector<Glob>& globs, const std::string& text) {
    return std::any_of(globs.begin(), globs.end(), [&](const Glob& g) { return g.matches(text); });
}

} // namespace

// Reduces "abc*", "*abc" and "*abc*" to a shape and their literal middle: "*.app*" becomes
// contains ".app". A lone "*" is too short to count as starred, and "**" leaves an empty middle,
// so both stay `other` and go through fnmatch.
HolderMatcher::Glob::Glob(std::string pattern) : text(std::move(pattern)) {
    const bool starStart = text.size() > 1 && text.front() == '*';
    const bool starEnd = text.size() > 1 && text.back() == '*';
    const size_t from = starStart ? 1 : 0;
    const size_t to = text.size() - (starEnd ? 1 : 0);
    // No star at either end (for example "a?c"), or nothing between the stars: the whole pattern
    // is kept as an `other` glob.
    if (from >= to || (!starStart && !starEnd))
        return;
    const std::string_view middle = std::string_view(text).substr(from, to - from);
    // A wildcard inside the middle, as in "*a?b", cannot be compared directly.
    if (!isLiteral(std::string(middle)))
        return;
    shape = starStart && starEnd ? Shape::contains : starStart ? Shape::suffix : Shape::prefix;
    // Replaced only once a shape is chosen, so `other` keeps the full pattern for fnmatch.
    text = std::string(middle);
}

bool HolderMatcher::Glob::matches(const std::string& subject) const {
    switch (shape) {
    case Shape::prefix:
        return subject.starts_with(text);
    case Shape::suffix:
        return subject.ends_with(text);
    case Shape::contains:
        return subject.find(text) != std::string::npos;
    case Shape::other:
        break;
    }
    return HolderCatalog::patternMatches(text, subject);
}

bool HolderMatcher::isLiteral(const std::string& pattern) {
    // Without flags fnmatch treats only these specially; "\\" escapes the next character.
    return pattern.find_first_of("*?[\\") == std::string::npos;
}

// globs_ and matchesSome_ are sized to the row count up front, so both are indexed by row number.
HolderMatcher::HolderMatcher(const HolderCatalog& catalog)
    : catalog_(catalog), globs_(catalog.rows.size()), matchesSome_(catalog.rows.size()) {
    for (size_t i = 0; i < catalog.rows.size(); ++i) {
        const auto& m = catalog.rows[i].match;
        // Rows with no pattern in any field are skipped by namedRow without a lookup.
        matchesSome_[i] =
            !(m.names.empty() && m.paths.empty() && m.bundles.empty() && m.apps.empty());
        const auto sort = [i](const std::vector<std::string>& patterns, Literals& literals,
                              std::vector<Glob>& globs, bool lower) {
            for (const auto& p : patterns) {
                // Only app patterns are lowered; names, paths and bundle IDs are matched
                // case-sensitively.
                std::string pattern = lower ? HolderCatalog::lowered(p) : p;
                if (isLiteral(pattern)) {
                    auto& rows = literals[pattern];
                    // Rows are visited in rising order, so this keeps each list ascending and
                    // drops a row that lists the same literal twice.
                    if (rows.empty() || rows.back() != i)
                        rows.push_back(i);
                } else {
                    globs.emplace_back(std::move(pattern));
                }
            }
        };
        sort(m.names, names_, globs_[i].names, false);
        sort(m.paths, paths_, globs_[i].paths, false);
        sort(m.bundles, bundles_, globs_[i].bundles, false);
        sort(m.apps, apps_, globs_[i].apps, true);
    }
}

const HolderCatalog::Row* HolderMatcher::namedRow(const ProcessDetails& details) const {
    // Lowered once here to meet the lower-cased app patterns in both the map and the globs.
    const std::string app = details.appName ? HolderCatalog::lowered(*details.appName) : "";
    // Rows that name one of the process's texts literally, merged in catalog order.
    std::vector<size_t> literal;
    const auto add = [&](const Literals& map, const std::string& text) {
        if (const auto* rows = rowsNaming(map, text))
            literal.insert(literal.end(), rows->begin(), rows->end());
    };
    add(names_, details.name);
    if (details.path)
        add(paths_, *details.path);
    if (details.bundleID)
        add(bundles_, *details.bundleID);
    if (details.appName)
        add(apps_, app);
    // A row hit through two fields appears twice: row 3 naming both the name and the path gives
    // [3, 3, 7]. The walk below steps over the repeat.
    std::sort(literal.begin(), literal.end());

    auto next = literal.begin();
    for (size_t i = 0; i < catalog_.rows.size(); ++i) {
        if (!matchesSome_[i])
            continue;
        // `next` only moves forward while i rises, so the merge with the row walk stays linear.
        while (next != literal.end() && *next < i)
            ++next;
        bool recognised = next != literal.end() && *next == i;
        if (!recognised) {
            const Globs& g = globs_[i];
            recognised = anyMatches(g.names, details.name) ||
                         (details.path && anyMatches(g.paths, *details.path)) ||
                         (details.bundleID && anyMatches(g.bundles, *details.bundleID)) ||
                         (details.appName && anyMatches(g.apps, app));
        }
        const auto& row = catalog_.rows[i];
        // A recognised row whose condition fails does not end the walk; later rows may still win.
        if (recognised && HolderCatalog::when(row.when, details))
            return &row;
    }
    // No row recognised the process with its condition met.
    return nullptr;
}

} // namespace quorvel
