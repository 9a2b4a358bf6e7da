/*
 * Decodes a holders JSON document into a HolderCatalog and matches processes against its rows.
 * Decoding is strict: each helper throws DecodeError with a path to the first bad value, such as
 * "rows[3].match.paths[0]: expected a string", and fromData turns that into an error text instead
 * of a catalog. bundled decodes the embedded bytes once and ends the process when they do not
 * decode. namedRow walks the rows in order and returns the first that both recognises the process
 * and passes its when word, so row order decides which explanation wins.
 */
#include "Core/HolderCatalog.h"

#include "Core/Unicode.h"

#include <cstdio>
#include <cstdlib>
#include <fnmatch.h>
#include <nlohmann/json.hpp>

namespace quorvel {

// Defined in the source file the build generates from Core/holders.json.
namespace resources {
extern const unsigned char holdersJson[];
extern const std::size_t holdersJsonSize;
} // namespace resources

namespace {

using nlohmann::json;

// Decoding stops at the first problem; the message names where it is.
struct DecodeError {
    std::string message;
};

// find is used so a missing key is reported by name instead of being looked up through operator[]
// on a const document.
const json& require(const json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end())
        throw DecodeError{where + ": missing key \"" + key + "\""};
    return *it;
}

std::string requireString(const json& object, const char* key, const std::string& where) {
    const json& value = require(object, key, where);
    if (!value.is_string())
        throw DecodeError{where + "." + key + ": expected a string"};
    return value.get<std::string>();
}

// Stops at the first element that is not a string and puts its index in the message; an empty
// array is accepted and yields no patterns.
std::vector<std::string> requirePatterns(const json& object, const char* key,
                                         const std::string& where) {
    const json& value = require(object, key, where);
    if (!value.is_array())
        throw DecodeError{where + "." + key + ": expected an array of strings"};
    std::vector<std::string> out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_string())
            throw DecodeError{where + "." + key + "[" + std::to_string(i) + "]: expected a string"};
        out.push_back(value[i].get<std::string>());
    }
    return out;
}

// A string that must name a case of an enumeration: `fromRaw` reads it, `noun` names it in the
// message ("a category").
template <class FromRaw>
auto requireCase(const json& object, const char* key, const std::string& where, FromRaw fromRaw,
                 const char* noun) {
    const std::string text = requireString(object, key, where);
    const auto value = fromRaw(text);
    if (!value)
        throw DecodeError{where + "." + key + ": \"" + text + "\" is not " + noun};
    return *value;
}

// Keys are checked in this fixed order, so a row lacking both "title" and "text" is reported for
// "title". All four pattern lists must be present even when empty.
HolderCatalog::Row decodeRow(const json& value, const std::string& where) {
    if (!value.is_object())
        throw DecodeError{where + ": expected an object"};
    HolderCatalog::Row row;
    row.id = requireString(value, "id", where);
    const json& match = require(value, "match", where);
    const std::string matchWhere = where + ".match";
    if (!match.is_object())
        throw DecodeError{matchWhere + ": expected an object"};
    row.match.names = requirePatterns(match, "names", matchWhere);
    row.match.paths = requirePatterns(match, "paths", matchWhere);
    row.match.bundles = requirePatterns(match, "bundles", matchWhere);
    row.match.apps = requirePatterns(match, "apps", matchWhere);
    row.when = requireString(value, "when", where);
    row.title = requireString(value, "title", where);
    row.category = requireCase(value, "category", where, holderCategoryFromRaw, "a category");
    row.text = requireString(value, "text", where);
    row.action = requireCase(value, "action", where, holderActionFromRaw, "an action");
    return row;
}

// Parse failures are rethrown as DecodeError so fromData has a single exception type to catch.
HolderCatalog::File decodeFile(std::string_view data) {
    json document;
    try {
        document = json::parse(data.begin(), data.end());
    } catch (const json::exception& e) {
        throw DecodeError{std::string("not valid JSON: ") + e.what()};
    }
    if (!document.is_object())
        throw DecodeError{"catalog: expected an object"};
    HolderCatalog::File file;
    const json& version = require(document, "version", "catalog");
    if (!version.is_number_integer())
        throw DecodeError{"catalog.version: expected an integer"};
    // An unsigned integer above INT64_MAX, such as 18446744073709551615, passes is_number_integer
    // but would not fit int64_t, so it is rejected here.
    if (version.is_number_unsigned() && version.get<uint64_t>() > uint64_t(INT64_MAX))
        throw DecodeError{"catalog.version: out of range"};
    file.version = version.get<int64_t>();
    const json& rows = require(document, "rows", "catalog");
    if (!rows.is_array())
        throw DecodeError{"catalog.rows: expected an array"};
    file.rows.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        file.rows.push_back(decodeRow(rows[i], "rows[" + std::to_string(i) + "]"));
    return file;
}

// One matching pattern in any list is enough. Paths, bundle ids and app names are only tried when
// the process has them. For app names, both sides are lower-cased first, so the pattern "Fire*"
// matches the app "FIREFOX".
bool recognises(const HolderCatalog::Match& match, const ProcessDetails& details) {
    for (const auto& p : match.names)
        if (HolderCatalog::patternMatches(p, details.name))
            return true;
    if (details.path)
        for (const auto& p : match.paths)
            if (HolderCatalog::patternMatches(p, *details.path))
                return true;
    if (details.bundleID)
        for (const auto& p : match.bundles)
            if (HolderCatalog::patternMatches(p, *details.bundleID))
                return true;
    if (details.appName && !match.apps.empty()) {
        const std::string app = HolderCatalog::lowered(*details.appName);
        for (const auto& p : match.apps)
            if (HolderCatalog::patternMatches(HolderCatalog::lowered(p), app))
                return true;
    }
    return false;
}

// args[0] is skipped as the program itself, and only an exact "server" argument counts: {"node",
// "server"} is a server, {"server"} and {"node", "--server"} are not.
bool hasServerArgument(const ProcessDetails& details) {
    for (size_t i = 1; i < details.args.size(); ++i)
        if (details.args[i] == "server")
            return true;
    return false;
}

} // namespace

HolderCatalog::Decoded HolderCatalog::fromData(std::string_view data) {
    try {
        return {HolderCatalog(decodeFile(data).rows), {}};
    } catch (const DecodeError& e) {
        return {std::nullopt, e.message};
    }
}

std::string_view HolderCatalog::bundledData() {
    return {reinterpret_cast<const char*>(resources::holdersJson), resources::holdersJsonSize};
}

// Only missingMessage is printed, not the decode error. stderr is flushed by hand because _Exit
// neither flushes streams nor runs atexit handlers or static destructors.
HolderCatalog HolderCatalog::decodeOrDie(std::string_view data) {
    auto decoded = fromData(data);
    if (!decoded.catalog) {
        // No fallback catalog: a program that cannot explain holders must not guess.
        std::fprintf(stderr, "%.*s\n", int(missingMessage.size()), missingMessage.data());
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
    return std::move(*decoded.catalog);
}

const HolderCatalog& HolderCatalog::bundled() {
    // A function-local static: exactly one load runs, other first callers wait for it.
    static const HolderCatalog catalog = decodeOrDie(bundledData());
    return catalog;
}

const HolderCatalog::Row* HolderCatalog::row(std::string_view id) const {
    for (const auto& r : rows)
        if (r.id == id)
            return &r;
    return nullptr;
}

// A row with no patterns at all could never be recognised, so it is skipped before any matching;
// such a row is reached only by id through row().
const HolderCatalog::Row* HolderCatalog::namedRow(const ProcessDetails& details) const {
    for (const auto& r : rows) {
        const Match& m = r.match;
        if (m.names.empty() && m.paths.empty() && m.bundles.empty() && m.apps.empty())
            continue;
        if (recognises(m, details) && when(r.when, details))
            return &r;
    }
    return nullptr;
}

// With no flags, matching is case-sensitive, '*' also crosses '/', and a leading dot needs no
// explicit match; fnmatch returns 0 only on a match.
bool HolderCatalog::patternMatches(const std::string& pattern, const std::string& text) {
    return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

// Full Unicode lower-casing without locale rules.
std::string HolderCatalog::lowered(const std::string& text) {
    return Unicode::lowered(text);
}

// Any word other than these four holds for every process, so a row with an unknown when word is
// chosen on its patterns alone.
bool HolderCatalog::when(std::string_view word, const ProcessDetails& details) {
    if (word == "idle")
        return details.childNames.empty();
    if (word == "busy")
        return !details.childNames.empty();
    if (word == "server")
        return hasServerArgument(details);
    if (word == "client")
        return !hasServerArgument(details);
    return true;
}

} // namespace quorvel
