#pragma once

#include "Core/HolderCatalog.h"
#include "Core/HolderMatcher.h"
#include "Shared/Holder.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// Turns the holders of one drive into sorted assessments: picks a catalog row for each, fills its
// title and sentence, and decides ownership and whether the helper may end it. Pure and immutable
// once built; usable from any thread.
class Classifier {
public:
    // Placeholders, replaced in this order.
    static constexpr std::string_view appPlaceholder = "{app}";
    static constexpr std::string_view processPlaceholder = "{process}"; // same display name
    static constexpr std::string_view wherePlaceholder = "{where}";
    static constexpr std::string_view filePlaceholder = "{file}";
    static constexpr std::string_view childrenPlaceholder = "{children}";

    std::vector<std::string> mountPaths; // one trailing "/" removed (but "/" stays)
    std::set<int32_t> ownAncestry;
    uint32_t currentUID = 0;
    bool helperAvailable = false;

    Classifier(HolderCatalog catalog, std::vector<std::string> mountPaths,
               std::set<int32_t> ownAncestry, uint32_t currentUID, bool helperAvailable);
    Classifier(HolderCatalog catalog, const std::string& mountPath, std::set<int32_t> ownAncestry,
               uint32_t currentUID, bool helperAvailable);
    // Over the bundled catalog, whose matcher is built once per process and then shared.
    static Classifier bundled(std::vector<std::string> mountPaths, std::set<int32_t> ownAncestry,
                              uint32_t currentUID, bool helperAvailable);
    // Builds what bundled() shares, so that a classification later finds it ready.
    static void prepareBundled();

    const HolderCatalog& catalog() const { return *catalog_; }

    // Folders at the top of a drive that the system writes to on its own.
    static const std::set<std::string, std::less<>>& housekeepingFolders();
    // Used when no catalog row applies.
    static const HolderCatalog::Row& builtInRow();

    // One assessment per holder, sorted: category rank (block, self, safe, ask, wait), then title
    // by code points of the NFC text, then pid; stable.
    std::vector<Assessment> assess(const std::vector<Holder>& holders) const;
    // The same, the holders moved into their assessments rather than copied.
    std::vector<Assessment> assess(std::vector<Holder>&& holders) const;
    Assessment assess(const Holder& holder) const;

    const HolderCatalog::Row& chooseRow(const Holder& holder) const;
    std::optional<std::string> mount(std::string_view path) const;
    std::string relative(std::string_view path) const;
    std::string whereText(const std::optional<std::string>& path) const;
    // A file a sentence names: “relative path”, or for the top folder of the drive (or of one of
    // its volumes) those words.
    std::string fileText(std::string_view path) const;
    static std::string list(const std::vector<std::string>& words);
    std::string fill(std::string_view templ, const Holder& holder) const;

    // The row's category and filled text for the holder, told from what was seen: a first
    // sentence whose file or folder was not seen says what was; "in a terminal" only with one; a
    // safe holder whose output goes to a file or a pipe is one to ask about.
    std::pair<HolderCategory, std::string> sentence(const HolderCatalog::Row& row,
                                                    const Holder& holder) const;
    // One sentence of what the holder was seen holding: an open file, its working folder, a
    // mapped file or its program file, the first of these there is.
    std::string seenSentence(const Holder& holder) const;

private:
    std::shared_ptr<const HolderCatalog> catalog_;
    std::shared_ptr<const HolderMatcher> matcher_; // over *catalog_; built per call when absent

    Classifier(std::shared_ptr<const HolderCatalog> catalog,
               std::shared_ptr<const HolderMatcher> matcher, std::vector<std::string> mountPaths,
               std::set<int32_t> ownAncestry, uint32_t currentUID, bool helperAvailable);

    // What a holder was seen doing on the drive, by kind: found once per holder.
    struct Seen;
    static Seen seenOf(const LsofProcess& process);
    std::string fill(std::string_view templ, const Holder& holder, const Seen& seen) const;
    std::pair<HolderCategory, std::string> sentence(const HolderCatalog::Row& row,
                                                    const Holder& holder, const Seen& seen) const;
    std::string seenSentence(const Holder& holder, const Seen& seen) const;
    static std::string quoted(const std::string& text);
    std::string outputPlace(const std::string& target) const;
    bool passesHousekeeping(const std::string& path) const;
    // With a matcher over `catalog`, named rows are found through it.
    const HolderCatalog::Row& chooseRow(const Holder& holder, const HolderMatcher* matcher) const;
    // Everything but the holder, which the caller has put in place.
    void judge(Assessment& a, const HolderMatcher* matcher) const;
};

} // namespace quorvel
