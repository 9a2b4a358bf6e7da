#pragma once

#include "App/Cli/CliCommand.h"
#include "Core/BatchEject.h"
#include "Core/Drive.h"
#include "Core/HelperConnection.h"
#include "Shared/Holder.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

class DiskSession;

// Quorvel --cli: lists, scans and ejects drives and drives the helper, printing tab-separated
// lines for scripts. Every command builds what it needs afresh and runs its steps in order on the
// calling thread; the result is the process's exit code.
class CLI {
public:
    static constexpr int done = 0;
    static constexpr int stillBusy = 1;
    static constexpr int usageOrFailure = 2;
    static constexpr int blocked = 3;

    // The words after "--cli".
    static int run(const std::vector<std::string>& words);
    static int run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

    // The drives of this machine, read from a fresh disk session.
    static std::vector<Drive> drives();
    // The drive that has this mount path, or a stand-alone one-volume drive for it. Only that
    // mount's disk is read, not the whole drive list.
    static Drive driveOf(const std::string& path);
    static Drive driveOf(const std::string& path, const DiskSession& session);
    static Drive driveOf(const std::string& path, const std::vector<Drive>& drives);

    // What a path typed on the command line names, read as the user's shell reads it.
    struct Target {
        std::string typed;          // as the user wrote it
        std::string path;           // absolute, links followed
        std::optional<Drive> drive; // the external drive mounted exactly there
        bool mountedOther = false;  // no such drive, but something else is mounted there
        std::vector<Drive> below;   // nothing mounted there: the drives mounted under it
    };
    static Target target(const std::string& typed, const DiskSession& session);
    // The same for a path already resolved.
    static Target target(const std::string& typed, std::string path, const DiskSession& session);
    // The path relative to the working folder with every link followed, as the shell and the
    // kernel read it; where it leads nowhere (a misspelt label), only made absolute.
    static std::string resolvedPath(const std::string& typed);
    // The drives with a mount path inside `folder`, in list order.
    static std::vector<Drive> drivesBelow(const std::string& folder,
                                          const std::vector<Drive>& drives);
    // For a target that names no drive: the failed line on `out` and, for a folder with drives
    // under it, one comment line per drive on `err`. The exit code.
    static int printNoDrive(const Target& target, std::ostream& out, std::ostream& err);

    static void printRow(const Assessment& assessment, std::ostream& out);

    static int list(std::ostream& out);
    static int scan(const std::string& mount, bool files, std::ostream& out, std::ostream& err);
    static int eject(const std::string& mount, bool closeSafe, bool closeAsk, std::ostream& out,
                     std::ostream& err);
    static int ejectAll(const std::vector<std::string>& mounts, std::ostream& out,
                        std::ostream& err);
    static int indexing(bool on, const std::string& mount, std::ostream& out);
    static int helper(CliCommand::HelperSub sub, const std::optional<std::string>& testMount,
                      std::ostream& out);
    // The same through a given connection (tests hand in one over a fake registry).
    static int helper(const HelperConnection& connection, CliCommand::HelperSub sub,
                      const std::optional<std::string>& testMount, std::ostream& out);
    static int helperSelfTest(const std::optional<std::string>& mount, std::ostream& out);

    // Pieces of the commands that decide without touching the system.

    // Holders that may not be closed at all: category block or self.
    static std::vector<Assessment> blockers(const std::vector<Assessment>& assessments);
    // Closable holders of the categories the flags allow, in order.
    static std::vector<Assessment> toClose(const std::vector<Assessment>& assessments,
                                           bool closeSafe, bool closeAsk);
    // Closable holders, not blockers, whose category the flags leave out: each is told as a
    // `notChosen` skip, as the resolver tells what it leaves alone.
    static std::vector<Assessment> notChosen(const std::vector<Assessment>& assessments,
                                             bool closeSafe, bool closeAsk);
    // One drive per mount path, except paths a drive resolved earlier already lists.
    static std::vector<Drive>
    resolveDrives(const std::vector<std::string>& mounts,
                  const std::function<Drive(const std::string&)>& driveOf);
    // The eject-all lines and exit code for an outcome.
    static int printOutcome(const std::vector<Drive>& drives, const BatchEject::Outcome& outcome,
                            std::ostream& out);
};

} // namespace quorvel
