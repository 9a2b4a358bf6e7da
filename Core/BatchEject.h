#pragma once

#include "Core/Drive.h"
#include "Core/Ejector.h"

#include <map>
#include <string>
#include <vector>

namespace quorvel {

// Ejects several drives one after the other (Eject All) and sorts the answers.
class BatchEject {
public:
    struct Outcome {
        std::vector<std::string> ejected;          // ids ejected or no longer mounted, in run order
        std::map<std::string, EjectResult> busy;   // id -> its whole busy result
        std::map<std::string, std::string> failed; // id -> failure message
        std::vector<std::string> order;            // every id of the request, in the order given

        // The ids of `order` that have an entry in `busy`, in that order.
        std::vector<std::string> busyIDs() const;

        bool operator==(const Outcome&) const = default;
    };

    // Never forces and never lets the system ask for a password (nobody asked for these drives
    // one by one); a busy or failed drive does not stop the batch.
    static Outcome run(const std::vector<Drive>& drives, Ejecting& ejector);
};

} // namespace quorvel
