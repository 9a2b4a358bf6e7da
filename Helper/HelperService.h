#pragma once

#include "Shared/HelperPolicy.h"
#include "Shared/HelperProtocol.h"
#include "Shared/Holder.h"
#include "Shared/LsofRun.h"
#include "Shared/MountTable.h"
#include "Shared/Subprocess.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// What the root helper does for one connection: report its version, scan drives with lsof as
// root, switch the desktop indexer for a drive, and signal one of a few listed processes. It
// trusts nothing it is sent: every path must be a mounted drive that belongs to the calling user
// (root: any drive), and before it signals a process it checks itself that it is the process the
// app saw (held by a handle from the first look to the signal), that it is root's
// locate-database builder, that it still holds the drive and that it writes nothing there. Only an
// lsof that ran to its end counts as a look at a drive: one cut short answers an error, never
// "nothing holds it". Every indexing switch, every signal and every refused terminate is logged;
// a refused scan or switch is only answered.
class HelperService {
public:
    using Process = HelperPolicy::TargetProcess;
    // Runs a program, keeping at most maxStdoutBytes of its standard output.
    using Runner = std::function<Subprocess::Result(const std::string& path,
                                                    const std::vector<std::string>& arguments,
                                                    double timeout, size_t maxStdoutBytes)>;

    // Everything that reaches the system, so tests can hand in fakes.
    struct Environment {
        std::function<void(const std::string&)> log;
        // A line of a user's request (an indexing switch, a refused terminate), within that
        // user's budget of the log; empty: written as `log`.
        std::function<void(uint32_t uid, const std::string&)> logForUser;
        // A signal sent or failed for a user's request, always written; empty: as `log`.
        std::function<void(uint32_t uid, const std::string&)> logSignal;
        std::function<void()> touch;
        // The mount table, read once per request and handed to what follows; empty: the system's.
        std::function<std::vector<MountEntry>()> mountTable;
        std::function<bool(const std::string&, const std::vector<MountEntry>& table)> isMountPoint;
        // Whether the user may ask about the drive at this mount point.
        std::function<bool(const std::string& mountPath, uint32_t uid,
                           const std::vector<MountEntry>& table)>
            mayAskAbout;
        std::function<std::optional<Process>(int32_t pid)> process; // none: gone
        // Whether the process still runs the program it ran when it was read (an exec keeps
        // the number); asked right before the signal.
        std::function<bool(const Process& process)> sameProgram;
        // The errno of a refusal; through the process's handle, never by its number.
        std::function<std::error_code(const Process& process, int32_t signal)> sendSignal;
        Runner run;
        // What lsof misses on the drives at these mount points (btrfs subvolumes, mapped files),
        // as records like lsof's; empty: FileSystemFiles looks at every process.
        std::function<std::vector<LsofProcess>(const std::vector<std::string>& mountPaths,
                                               const std::vector<MountEntry>& table)>
            filesLsofMisses;
        std::string lsofPath = LsofRun::path;
        std::string indexToolPath;
        int32_t ownPid = 0;
        double lsofTimeout = defaultLsofTimeout;
        // The largest reply the app accepts; a scan whose answer would be larger is an error.
        size_t maxReplyBytes = HelperProtocol::maxReplyBytes;
    };

    static constexpr double defaultLsofTimeout = LsofRun::timeout;
    static constexpr double indexTimeout = 30.0;
    static constexpr size_t maxMountPaths = 16;
    static constexpr const char* notAMountedDrive = "That isn't a mounted drive.";
    static constexpr const char* anotherUsersDrive = "That drive was mounted for another user.";
    static constexpr const char* tooManyFiles = "too many open files on the drive to list";
    static constexpr const char* differentProcess = "a different process now has that number";

    // Why an lsof run is no answer: more output than the app reads, or a look cut short.
    static std::optional<std::string> incompleteLook(const Subprocess::Result& run);

    // Members left empty (or an own pid of 0) are the real system's. callerUid is the user at
    // the other end of the connection, as the kernel reports it.
    HelperService(Environment environment, uint32_t callerUid);

    // "0.9.0 (2)": the version and build this program was made with.
    static std::string versionString();

    VersionReply version();
    ScanReply scan(const ScanRequest& request);
    OkReply setSpotlight(const SetSpotlightRequest& request);
    OkReply terminate(const TerminateRequest& request);

    // Decodes one request and answers its encoded reply; none for a request that is not of the
    // protocol's shape (the connection is then dropped unanswered).
    std::optional<std::string> handle(std::string_view requestBody);

private:
    enum class Access { allowed, notADrive, anotherUsers };
    // A mount point of a drive the caller may ask about, else why not.
    Access access(const std::string& path, const std::vector<MountEntry>& table) const;
    // The paths in order up to the first that is refused; 1 to maxMountPaths of them.
    Access accessAll(const std::vector<std::string>& paths,
                     const std::vector<MountEntry>& table) const;
    Subprocess::Result runLsof(const std::vector<std::string>& paths) const;
    // lsof's text with what it missed on the drives added to the records.
    std::string withFilesLsofMissed(const std::vector<std::string>& paths,
                                    const std::vector<MountEntry>& table, std::string text) const;
    std::string encodedScan(const ScanRequest& request);
    std::optional<std::string> refusal(const TerminateRequest& request,
                                       std::optional<Process>* target) const;
    void touch() const;
    void logForUser(const std::string& message) const;
    void logSignal(const std::string& message) const;

    Environment env_;
    uint32_t callerUid_;
};

} // namespace quorvel
