#pragma once

#include "Core/HolderScanner.h"
#include "Shared/Holder.h"

#include <string>
#include <vector>

namespace quorvel {

// The one way a scan becomes assessments: a classifier over the bundled catalog, all mount paths
// of the drive (also those the scanner dropped), this program's ancestry and user id, and the
// scan's sawEverything as helperAvailable.
std::vector<Assessment> classify(const std::vector<std::string>& mountPaths,
                                 const HolderScanner::Result& scan);
// The same, with the holders moved into their assessments.
std::vector<Assessment> classifyHolders(const std::vector<std::string>& mountPaths,
                                        std::vector<Holder>&& holders, bool sawEverything);

// Loads what classify keeps for the life of the process (the bundled catalog), so that the first
// classify is quick; scanners run it while lsof runs.
void prepareClassify();

} // namespace quorvel
