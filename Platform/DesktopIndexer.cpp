#include "Platform/DesktopIndexer.h"

#include <array>
#include <unistd.h>

namespace quorvel {

bool DesktopIndexer::installed(const std::string& root) {
    // Where Debian, Fedora and Arch put the file miner of Tracker 2, Tracker 3 and LocalSearch.
    static constexpr std::array programs = {
        "usr/libexec/tracker-miner-fs-3", "usr/libexec/tracker-miner-fs",
        "usr/libexec/localsearch-3",      "usr/lib/tracker/tracker-miner-fs",
        "usr/lib/tracker-miner-fs-3",     "usr/lib/localsearch-3",
    };
    const std::string base = root.empty() || root.back() == '/' ? root : root + "/";
    for (const char* program : programs)
        if (::access((base + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

} // namespace quorvel
