#pragma once

#include "Core/HolderCatalog.h"
#include "Shared/Holder.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel {

// Answers HolderCatalog::namedRow faster for many processes: patterns without wildcards are
// looked up in hash maps built once, and only real globs go through fnmatch. The first
// recognising row in catalog order still wins. Refers to the catalog, which must outlive it
// unchanged.
class HolderMatcher {
public:
    explicit HolderMatcher(const HolderCatalog& catalog);

    // The same row as catalog.namedRow(details).
    const HolderCatalog::Row* namedRow(const ProcessDetails& details) const;

    // A pattern that fnmatch compares character by character.
    static bool isLiteral(const std::string& pattern);

private:
    using Literals = std::unordered_map<std::string, std::vector<size_t>>; // text -> rows

    // Most globs are "abc*", "*abc" or "*abc*"; those are compared directly, the rest through
    // fnmatch. Without flags fnmatch lets "*" match "/" too, so both give the same answer.
    struct Glob {
        enum class Shape { prefix, suffix, contains, other };
        Shape shape = Shape::other;
        std::string text; // the literal part, or the whole pattern for `other`

        explicit Glob(std::string pattern);
        bool matches(const std::string& subject) const;
    };

    struct Globs {
        std::vector<Glob> names, paths, bundles, apps; // apps lower-cased
    };

    const HolderCatalog& catalog_;
    Literals names_, paths_, bundles_, apps_;
    std::vector<Globs> globs_;      // per row
    std::vector<bool> matchesSome_; // per row: has any pattern at all
};

} // namespace quorvel
