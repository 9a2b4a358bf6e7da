// gen_holders: writes the holder catalog (holders.json) from its readable source.
//
//   gen_holders [SOURCE [OUTPUT]]     defaults: Core/holders.source Core/holders.json
//
// OUTPUT "-" writes to standard output. The output depends only on the source, byte for byte, so
// the committed holders.json can be checked against a fresh run. The source format is described
// at the top of Core/holders.source.
#include "Shared/FileSystem.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// build() checks category, action and "when" values against these sets. The comparison is exact
// and case-sensitive, so "Safe" is rejected.
const std::set<std::string> categories = {"safe", "ask", "wait", "block", "self"};
const std::set<std::string> actions = {"hup",  "term", "quit",         "wexel-stop",
                                       "wait", "none", "spotlight-off"};
const std::set<std::string> conditions = {"idle", "busy", "server", "client"};
// checkPlaceholders compares the whole braced span, braces included, against this set.
const std::set<std::string> placeholders = {"{app}", "{process}", "{where}", "{file}",
                                            "{children}"};
// This order fixes the key order of every row's "match" object in the output.
const std::vector<std::string> patternKeys = {"names", "paths", "bundles", "apps"};
const std::vector<std::string> textKeys = {"when", "title", "category", "text", "action"};
// A required key must be present and non-empty. The optional "when" may be missing.
const std::vector<std::string> requiredKeys = {"title", "category", "text", "action"};
// Rows the program looks up by id.
const std::vector<std::string> fixedIds = {"self",        "writing",  "system", "unknown-reading",
                                           "unknown-cwd", "spotlight"};

// Carries a complete message. main prints it after "gen_holders: " and exits with 1.
struct Failure {
    std::string message;
};

// line is the line of the row's [id] header and is used in build()'s messages. patterns collects
// values across repeated keys and continuation lines, while texts holds one value per key.
struct Row {
    int line = 0;
    std::string id;
    std::map<std::string, std::vector<std::string>> patterns;
    std::map<std::string, std::string> texts;
};

// An all-blank string gives "", which callers use to detect blank lines and empty values.
std::string trim(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return "";
    const auto end = s.find_last_not_of(" \t\r");
    return s.substr(begin, end - begin + 1);
}

bool isPatternKey(const std::string& key) {
    return std::find(patternKeys.begin(), patternKeys.end(), key) != patternKeys.end();
}
bool isTextKey(const std::string& key) {
    return std::find(textKeys.begin(), textKeys.end(), key) != textKeys.end();
}

// Splits on commas and trims each item. For example, "tracker*, foo" adds "tracker*" and "foo".
// "a,,b" fails on the empty middle item, while an entirely empty value adds nothing and raises no
// error.
void addPatterns(Row& row, const std::string& key, const std::string& value,
                 const std::string& where) {
    std::stringstream in(value);
    std::string item;
    while (std::getline(in, item, ',')) {
        item = trim(item);
        if (item.empty())
            throw Failure{where + ": empty pattern in \"" + key + "\""};
        row.patterns[key].push_back(item);
    }
}

// Checks each '{' up to the next '}'. "{app} in {where}" passes, "{App}" is unknown, and "{app" is
// unclosed.
void checkPlaceholders(const std::string& text, const std::string& where) {
    size_t at = 0;
    while ((at = text.find('{', at)) != std::string::npos) {
        const auto close = text.find('}', at);
        if (close == std::string::npos)
            throw Failure{where + ": unclosed placeholder"};
        const std::string p = text.substr(at, close - at + 1);
        if (!placeholders.count(p))
            throw Failure{where + ": unknown placeholder " + p};
        at = close + 1;
    }
}

// A version of -1 means no version line has been seen yet.
struct Source {
    long version = -1;
    std::vector<Row> rows;
};

// Reads line by line. lastKey records which key an indented line continues. A blank line ends the
// continuation, but a comment line does not. Duplicate row ids are rejected here, before build()
// runs.
Source parse(std::istream& in, const std::string& name) {
    Source source;
    std::string line;
    int number = 0;
    std::string lastKey; // for continuation lines
    std::set<std::string> ids;
    while (std::getline(in, line)) {
        ++number;
        const std::string where = name + ":" + std::to_string(number);
        // Dropping a trailing CR lets CRLF sources parse the same way as LF ones.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') {
            if (t.empty())
                lastKey.clear();
            continue;
        }
        // Tests the untrimmed line, because t has already lost its indentation. Pattern values
        // continue as further comma-separated items, and text values are joined with a single
        // space.
        if (line[0] == ' ' || line[0] == '\t') {
            // Continues the value of the previous key.
            if (lastKey.empty() || source.rows.empty())
                throw Failure{where + ": indented line without a key above it"};
            Row& row = source.rows.back();
            if (isPatternKey(lastKey))
                addPatterns(row, lastKey, t, where);
            else
                row.texts[lastKey] += " " + t;
            continue;
        }
        // "[x]" is the shortest accepted header. "[ ]" passes the size check but trims to an empty
        // id.
        if (t.front() == '[') {
            if (t.back() != ']' || t.size() < 3)
                throw Failure{where + ": a row starts with [id]"};
            Row row;
            row.line = number;
            row.id = trim(t.substr(1, t.size() - 2));
            if (row.id.empty())
                throw Failure{where + ": empty row id"};
            if (!ids.insert(row.id).second)
                throw Failure{where + ": row id \"" + row.id + "\" is used twice"};
            source.rows.push_back(std::move(row));
            lastKey.clear();
            continue;
        }
        const auto colon = t.find(':');
        if (colon == std::string::npos)
            throw Failure{where + ": expected \"key: value\""};
        const std::string key = trim(t.substr(0, colon));
        const std::string value = trim(t.substr(colon + 1));
        // Before the first row only "version" is allowed. After it, "version" falls through to the
        // unknown-key error.
        if (source.rows.empty()) {
            if (key != "version")
                throw Failure{where + ": \"" + key + "\" before the first row"};
            // stol must consume the whole value, so "1x" fails, and negatives are refused. Both
            // stol's own exceptions and the inner Failure land in catch(...) and come out as one
            // message.
            try {
                size_t used = 0;
                source.version = std::stol(value, &used);
                if (used != value.size() || source.version < 0)
                    throw Failure{""};
            } catch (...) {
                throw Failure{where + ": version must be a whole number"};
            }
            continue;
        }
        Row& row = source.rows.back();
        // Pattern keys may repeat and accumulate, but each text key may appear only once per row.
        if (isPatternKey(key)) {
            addPatterns(row, key, value, where);
        } else if (isTextKey(key)) {
            if (row.texts.count(key))
                throw Failure{where + ": \"" + key + "\" given twice"};
            row.texts[key] = value;
        } else {
            throw Failure{where + ": unknown key \"" + key + "\""};
        }
        lastKey = key;
    }
    // Checked after the whole file. A source with a version but no rows gets through here and then
    // fails in build() on the first missing fixed row.
    if (source.version < 0)
        throw Failure{name + ": missing \"version: N\" before the first row"};
    return source;
}

// Validates and emits rows in source order, so the output order follows the source. ids is used
// only for the fixed-row check at the end.
Json build(const Source& source, const std::string& name) {
    std::set<std::string> ids;
    Json rows = Json::array();
    for (const Row& row : source.rows) {
        const std::string where = name + ":" + std::to_string(row.line) + " [" + row.id + "]";
        for (const auto& key : requiredKeys)
            if (!row.texts.count(key) || row.texts.at(key).empty())
                throw Failure{where + ": missing \"" + key + "\""};
        // Returns "" for an absent key, which lets "when" be optional and always written.
        const auto text = [&](const std::string& key) {
            const auto it = row.texts.find(key);
            return it == row.texts.end() ? std::string() : it->second;
        };
        if (!categories.count(text("category")))
            throw Failure{where + ": \"" + text("category") + "\" is not a category"};
        if (!actions.count(text("action")))
            throw Failure{where + ": \"" + text("action") + "\" is not an action"};
        if (!text("when").empty() && !conditions.count(text("when")))
            throw Failure{where + ": \"" + text("when") + "\" is not a condition"};
        checkPlaceholders(text("title"), where + " title");
        checkPlaceholders(text("text"), where + " text");

        // All four pattern keys are always written, as empty arrays when the row has none.
        Json match = Json::object();
        for (const auto& key : patternKeys) {
            const auto it = row.patterns.find(key);
            match[key] = it == row.patterns.end() ? Json::array() : Json(it->second);
        }
        Json out = Json::object();
        out["id"] = row.id;
        out["match"] = std::move(match);
        out["when"] = text("when");
        out["title"] = text("title");
        out["category"] = text("category");
        out["text"] = text("text");
        out["action"] = text("action");
        rows.push_back(std::move(out));
        ids.insert(row.id);
    }
    // Checked after every row, so an error inside a row is reported before a missing fixed row.
    for (const auto& id : fixedIds)
        if (!ids.count(id))
            throw Failure{name + ": the row \"" + id + "\" is missing"};
    Json document = Json::object();
    // ordered_json keeps insertion order: version, then rows, and within each row the order the
    // keys are set above. Together with dump(2) this makes the bytes depend only on the source.
    document["version"] = source.version;
    document["rows"] = std::move(rows);
    return document;
}

} // namespace

int main(int argc, char** argv) {
    // More than two arguments, or a first argument that starts with "-" other than "-" itself, is
    // a usage error. It exits with 2, which sets it apart from the 1 of a Failure.
    if (argc > 3 ||
        (argc > 1 && std::string(argv[1]).starts_with("-") && std::string(argv[1]) != "-")) {
        std::cerr << "usage: gen_holders [SOURCE [OUTPUT]]\n";
        return 2;
    }
    // Both defaults are relative to the working directory.
    const std::string sourcePath = argc > 1 ? argv[1] : "Core/holders.source";
    const std::string outputPath = argc > 2 ? argv[2] : "Core/holders.json";
    try {
        std::ifstream in(sourcePath, std::ios::binary);
        if (!in)
            throw Failure{sourcePath + ": cannot be read"};
        // Messages name only the file, so the tests see "holders.source:33" whatever folder the
        // source lives in.
        const std::string name = std::filesystem::path(sourcePath).filename().string();
        std::string json;
        try {
            // dump throws a json exception when a string is not valid UTF-8. Output is only
            // produced once parsing, validation and dumping have all succeeded.
            json = build(parse(in, name), name).dump(2) + "\n";
        } catch (const nlohmann::json::exception& e) {
            throw Failure{name + ": " + e.what()}; // text that is not UTF-8
        }
        // With "-" as the output, the catalog goes to standard output, and an error on the stream
        // gives exit status 1.
        if (outputPath == "-") {
            std::cout << json;
            return std::cout.good() ? 0 : 1;
        }
        // Replace the file in one step, so a failed run never leaves half a catalog.
        if (const auto error = quorvel::replaceFile(outputPath, json, 0644))
            throw Failure{outputPath + ": cannot be written (" + error.message() + ")"};
    } catch (const Failure& f) {
        std::cerr << "gen_holders: " << f.message << "\n";
        return 1;
    }
    return 0;
}
