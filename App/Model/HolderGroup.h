#pragma once

#include "Shared/Holder.h"

#include <string>
#include <vector>

namespace quorvel {

// One row of the details window: the holders that share a catalog row id and a title. Its id is
// also the always-close rule string the settings store.
struct HolderGroup {
    std::string id; // rowID, "|", title
    std::string rowID;
    std::string title;
    HolderCategory category = HolderCategory::ask;
    std::string sentence;
    std::vector<Assessment> members; // in the order of the assessments

    // The key an assessment is grouped under.
    static std::string key(const Assessment& assessment);
    // At least one member may be closed.
    bool closable() const;
    bool operator==(const HolderGroup&) const = default;
};

} // namespace quorvel
