#pragma once

#include "Core/HelperConnection.h"
#include "Core/HolderCollector.h"
#include "Platform/ProcessInspecting.h"
#include "Shared/FileSystemFiles.h"
#include "Shared/Holder.h"
#include "Shared/LsofRun.h"
#include "Shared/Subprocess.h"
#include "Shared/Worker.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
        // Why the look was cut short (lsof timed out, failed or was ended by a signal); none when
        // it ran to its end. The holders of a look cut short are only those it saw, so "none
        // found" means nothing then.
        std::optional<std::string> incomplete;

        bool operator==(const Result&) const = default;
    };

    static constexpr const char* defaultLsofPath = LsofRun::path;
    static constexpr double lsofTimeout = LsofRun::timeout;
    // Seconds that lower the time limit of lsof for every scanner of the process (tests of the
    // programs use it to cut a look short); ignored unless a number above 0 and below the limit.
    static constexpr std::string_view lsofTimeoutVariable = "QUORVEL_LSOF_TIMEOUT";

    // Executable run for the scan as the user, and how long it may take.
    std::string lsofPath = defaultLsofPath;
    double lsofTimeoutSeconds = lsofTimeout;
    // Empty: no root scan; lsof runs as the user.
    RootScan rootScan;
    // Work the caller needs next (loading the catalog, say), done on a thread of its own while
    // lsof runs, together with the inspector's preparation; the scan returns after it.
    std::function<void()> whileLsofRuns;

    // The default root scan: the helper's, asked only while full access is on.
    static std::optional<std::string> helperRootScan(const std::vector<std::string>& mountPaths) {
        return HelperConnection().scan(mountPaths);
    }

    explicit HolderScanner(std::shared_ptr<const ProcessInspecting> inspector,
                           RootScan rootScan = helperRootScan);

    const std::shared_ptr<const ProcessInspecting>& inspector() const { return inspector_; }

    // A scan begun: the root scan has answered, or lsof runs, and what comes after is prepared
    // meanwhile, by work that holds its own copies of what it needs (none of the scanner's), so
    // a Begun may outlive its scanner. Dropped unfinished, its lsof is ended.
    class Begun {
    public:
        // The paths it was begun on, as given.
        const std::vector<std::string>& mountPaths() const { return asked_; }

        Begun(Begun&&) noexcept = default;
        Begun& operator=(Begun&&) = delete;
        Begun(const Begun&) = delete;
        Begun& operator=(const Begun&) = delete;
        ~Begun();

    private:
        friend class HolderScanner;
        Begun() = default;
        void join();

        std::vector<std::string> asked_;
        std::vector<std::string> kept_;
        std::optional<std::string> rootText_;
        std::optional<Subprocess::Child> lsof_;
        std::unique_ptr<HolderCollector> collector_; // of lsof's output
        // The btrfs file systems among the kept paths, found meanwhile (held apart: a Begun
        // moves while its thread runs).
        std::shared_ptr<std::vector<FileSystemPlaces>> btrfs_ =
            std::make_shared<std::vector<FileSystemPlaces>>();
        Worker meanwhile_; // the preparation; joined before the collector it feeds goes
    };

    // Never fails. Paths that do not exist are dropped; with none left nothing is run. lsof is
    // started first: what the facts need is prepared while it runs, and the facts of the holders
    // are read while its output still arrives.
    Result scan(const std::vector<std::string>& mountPaths,
                std::optional<int32_t> dissenter = std::nullopt) const;
    // The same in two steps, so a caller can start the look before it has finished its own work.
    Begun begin(const std::vector<std::string>& mountPaths) const;
    Result finish(Begun begun, std::optional<int32_t> dissenter = std::nullopt) const;
    // One-path form: only the holders.
    std::vector<Holder> scan(const std::string& mountPath,
                             std::optional<int32_t> dissenter = std::nullopt) const;

    // Joins lsof records with their process facts: the first record of a pid wins, the scanning
    // process is left out, and the dissenter is appended last when lsof missed it. The facts of
    // many processes are read on a few threads at once (HolderCollector), so the inspector must
    // be thread-safe; the order of the holders does not depend on it.
    std::vector<Holder> merge(const std::vector<LsofProcess>& records,
                              std::optional<int32_t> dissenter) const;

private:
    // Adds what lsof misses on btrfs: the files on the drive's other subvolumes and its mapped
    // files, to the holders that have them or as holders of their own.
    void addFilesLsofMissed(const std::vector<FileSystemPlaces>& places,
                            std::vector<Holder>& holders) const;

    std::shared_ptr<const ProcessInspecting> inspector_;
};

} // namespace quorvel
