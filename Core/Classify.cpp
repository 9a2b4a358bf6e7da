/*
 * Builds a classifier over the bundled catalog from this process's ancestry and user id, then
 * assesses a drive's holders with it. classify copies the scan's holders, and classifyHolders
 * moves them into the assessments.
 */
#include "Core/Classify.h"

#include "Core/Classifier.h"
#include "Core/HolderCatalog.h"
#include "Platform/Backends.h"
#include "Platform/ProcessInspecting.h"

#include <unistd.h>

namespace quorvel {

std::vector<Assessment> classifyHolders(const std::vector<std::string>& mountPaths,
                                        std::vector<Holder>&& holders, bool sawEverything) {
    // The ancestry starts from this process's own pid and is handed to the classifier as
    // ownAncestry.
    const auto ancestry = backends::processInspector()->ancestry(static_cast<int32_t>(::getpid()));
    const Classifier classifier =
        Classifier::bundled(mountPaths, ancestry, static_cast<uint32_t>(::getuid()), sawEverything);
    return classifier.assess(std::move(holders));
}

std::vector<Assessment> classify(const std::vector<std::string>& mountPaths,
                                 const HolderScanner::Result& scan) {
    // The scan is const, so its holders are copied into a temporary that classifyHolders can move
    // from.
    return classifyHolders(mountPaths, std::vector<Holder>(scan.holders), scan.sawEverything);
}

void prepareClassify() {
    Classifier::prepareBundled();
}

} // namespace quorvel
