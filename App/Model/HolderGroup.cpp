/*
 * Builds the grouping key by joining row id and title with a bar, and reports whether any member
 * may be closed.
 */
#include "App/Model/HolderGroup.h"

#include <algorithm>

namespace quorvel {

std::string HolderGroup::key(const Assessment& assessment) {
    return assessment.rowID + "|" + assessment.title;
}

bool HolderGroup::closable() const {
    return std::any_of(members.begin(), members.end(),
                       [](const Assessment& a) { return a.isClosable(); });
}

} // namespace quorvel
