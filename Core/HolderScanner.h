#pragma once

#include "Core/HelperConnection.h"
#include "Platform/ProcessInspecting.h"
#include "Shared/Holder.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// Finds the processes that hold files open on the volumes of one drive, either from a root scan
// (lsof run as root by the helper, handed back as raw text) or by running lsof as the user.
// A copyable value: the resolver copies it into its re-scan function. Blocking; run it on a
// worker thread.
class HolderScanner {
public:
    // Takes the kept mount paths; answers raw lsof field output produced as root, or nothing when
    // no root scan could be had. Must be safe to call from several threads at once.
    using RootScan = std::function<std::optional<std::string>(const std::vector<std::string>&)>;

    struct Result {
        std::vector<Holder> holders;
        bool sawEverything = false; // true only when the root scan answered with text

        bool operator==(const Result&) const = default;
    };

    static constexpr const char* defaultLsofPath = "/usr/bin/lsof";
    static constexpr double lsofTimeout = 20.0;

    // Executable run for the scan as the user, and how long it may take.
    std::string lsofPath = defaultLsofPath;
    double lsofTimeoutSeconds = lsofTimeout;
    // Empty: no root scan; lsof runs as the user.
    RootScan rootScan;

    // The default root scan: the helper's, asked only while full access is on.
    static std::optional<std::string> helperRootScan(const std::vector<std::string>& mountPaths) {
        return HelperConnection().scan(mountPaths);
    }

    explicit HolderScanner(std::shared_ptr<const ProcessInspecting> inspector,
                           RootScan rootScan = helperRootScan);

    const std::shared_ptr<const ProcessInspecting>& inspector() const { return inspector_; }

    // The lsof arguments for the scan as the user, before the mount paths.
    static std::vector<std::string> lsofArguments(const std::vector<std::string>& mountPaths);

    // Never fails. Paths that do not exist are dropped; with none left nothing is run.
    Result scan(const std::vector<std::string>& mountPaths,
                std::optional<int32_t> dissenter = std::nullopt) const;
    // One-path form: only the holders.
    std::vector<Holder> scan(const std::string& mountPath,
                             std::optional<int32_t> dissenter = std::nullopt) const;

    // Joins lsof records with their process facts: the first record of a pid wins, the scanning
    // process is left out, and the dissenter is appended last when lsof missed it. The facts of
    // many processes are read on a few threads at once, so the inspector must be thread-safe;
    // the order of the holders does not depend on it.
    std::vector<Holder> merge(const std::vector<LsofProcess>& records,
                              std::optional<int32_t> dissenter) const;

    // Threads that read the facts of this many processes (1: the calling thread alone).
    static size_t detailWorkers(size_t processes);
    static constexpr size_t minProcessesPerWorker = 16;
    static constexpr size_t maxDetailWorkers = 8;

private:
    std::shared_ptr<const ProcessInspecting> inspector_;
};

} // namespace quorvel
