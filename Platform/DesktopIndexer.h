#pragma once

#include <string>

namespace quorvel {

// The desktop's file indexer (Tracker, or LocalSearch as its newer releases are called): whether
// it is installed at all, so that nothing offers to switch an indexer the machine does not have.
class DesktopIndexer {
public:
    // True when one of the indexer's known programs exists under `root` ("/" on a real system).
    static bool installed(const std::string& root = "/");
};

} // namespace quorvel
