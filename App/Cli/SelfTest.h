#pragma once

#include "Core/HelperConnection.h"
#include "Shared/Holder.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

// The helper self-test: requests a correct helper must refuse, sent one after another, with the
// accepted ones counted. The requests go through the functions given, so that a misbehaving
// helper can be played in tests.
class SelfTest {
public:
    struct Requests {
        std::function<std::optional<std::string>()> version;
        std::function<std::optional<std::string>(const std::vector<std::string>&)> scanRaw;
        std::function<std::pair<bool, std::string>(bool, const std::string&)> setSpotlight;
        std::function<bool(const ProcessDetails&, int32_t, const std::vector<std::string>&)>
            terminate;
        std::function<std::optional<ProcessDetails>(int32_t)> details;
        // Standard output of the process search for the indexer (absent when it did not run).
        std::function<std::optional<std::string>()> findIndexer;
        // Whether a path is a mounted drive the helper would take (empty: taken as one).
        std::function<bool(const std::string&)> isMountedDrive;
    };

    // Requests through this connection, a fresh process inspector and "/usr/bin/pgrep".
    static Requests live(const HelperConnection& connection);

    // Prints one line per case that runs and the verdict; returns the exit code (0, 1 or 2). The
    // cases that need a test volume run only when `mount` is a mounted drive, or the helper's
    // refusal of the path itself would count as a pass.
    static int run(const Requests& requests, const std::optional<std::string>& mount,
                   std::ostream& out);

    // The indexer process that runs as root but is not the helper's to end, and a name that is.
    static std::string indexerName();
    static std::string listedName();

    // The first non-empty line of the search output read as a pid.
    static std::optional<int32_t> firstPid(const std::string& text);
};

} // namespace quorvel
