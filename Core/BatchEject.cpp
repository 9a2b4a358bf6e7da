/*
 * Runs an unattended eject for each drive, one after the other in the given order, and sorts every
 * answer into ejected, busy or failed. `order` keeps the whole request, so busyIDs can list busy
 * drives in request order rather than in the map's key order.
 */
#include "Core/BatchEject.h"

#include <algorithm>

namespace quorvel {

std::vector<std::string> BatchEject::Outcome::busyIDs() const {
    std::vector<std::string> out;
    std::copy_if(order.begin(), order.end(), std::back_inserter(out),
                 [&](const std::string& id) { return busy.count(id) > 0; });
    return out;
}

BatchEject::Outcome BatchEject::run(const std::vector<Drive>& drives, Ejecting& ejector) {
    Outcome outcome;
    for (const auto& drive : drives) {
        outcome.order.push_back(drive.id);
        const EjectResult result = ejector.ejectUnattended(drive);
        switch (result.kind()) {
        case EjectResult::Case::busy:
            outcome.busy.insert_or_assign(drive.id, result);
            break;
        case EjectResult::Case::failed:
            outcome.failed[drive.id] = result.asFailed()->message;
            break;
        case EjectResult::Case::ejected:
        // A drive that is no longer mounted needs nothing more, so it counts as ejected.
        case EjectResult::Case::notMounted:
            outcome.ejected.push_back(drive.id);
            break;
        }
    }
    return outcome;
}

} // namespace quorvel
