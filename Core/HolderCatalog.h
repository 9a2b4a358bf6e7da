#pragma once

#include "Shared/Holder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The known holders: an ordered list of rows, each recognising processes by glob patterns and
// explaining them with a category, an action and sentence templates. Read from "holders.json".
class HolderCatalog {
public:
    struct Match {
        std::vector<std::string> names;   // process name
        std::vector<std::string> paths;   // executable path
        std::vector<std::string> bundles; // desktop-entry id (Flatpak or Snap id, .desktop file id)
        std::vector<std::string> apps;    // app name, compared without regard to letter case

        bool operator==(const Match&) const = default;
    };

    struct Row {
        std::string id;
        Match match;
        std::string when; // "idle", "busy", "server", "client"; anything else: always
        std::string title;
        HolderCategory category = HolderCategory::ask;
        std::string text;
        HolderAction action = HolderAction::term;

        bool operator==(const Row&) const = default;
    };

    // The top-level record of the file; used only while decoding.
    struct File {
        int64_t version = 0;
        std::vector<Row> rows;
    };

    // Decoding result: a catalog, or the reason the document is unreadable.
    struct Decoded;

    static constexpr std::string_view missingMessage =
        "holders.json is missing from QuorvelCore; run tools/gen_holders";

    std::vector<Row> rows;

    HolderCatalog() = default;
    explicit HolderCatalog(std::vector<Row> rows) : rows(std::move(rows)) {}

    // Decodes a whole "holders.json" document. Every key is required and type-checked; an
    // unknown category or action word makes the document unreadable.
    static Decoded fromData(std::string_view data);

    // The catalog built into QuorvelCore, decoded once per process on first use (thread-safe).
    // Stops the program with `missingMessage` when it is absent or does not decode.
    static const HolderCatalog& bundled();
    // The bytes of the built-in "holders.json" (empty when the build had none).
    static std::string_view bundledData();
    // Decodes `data` or stops the program with `missingMessage` on standard error.
    static HolderCatalog decodeOrDie(std::string_view data);

    // The first row with exactly this id; nullptr when there is none.
    const Row* row(std::string_view id) const;
    // The first row whose patterns recognise the process and whose condition holds.
    const Row* namedRow(const ProcessDetails& details) const;
    // Whether the condition word holds for the process.
    static bool when(std::string_view word, const ProcessDetails& details);
    // How a pattern is compared with a name, path or identifier: fnmatch without flags.
    static bool patternMatches(const std::string& pattern, const std::string& text);
    // App names and their patterns are compared in this lower case (full Unicode, no locale).
    static std::string lowered(const std::string& text);

    bool operator==(const HolderCatalog&) const = default;
};

struct HolderCatalog::Decoded {
    std::optional<HolderCatalog> catalog;
    std::string error;

    bool ok() const { return catalog.has_value(); }
};

} // namespace quorvel
