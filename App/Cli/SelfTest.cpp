/*
 * Runs the helper self-test: it sends requests a correct helper must refuse and counts each one it
 * accepts. live wires the requests to one shared copy of the connection, a process inspector and a
 * pgrep search. run first checks that the helper answers its version, then tries fixed path,
 * indexing and pid 1 cases. Only when a mounted test volume is given does it also try cases aimed
 * at that volume, using the indexer and forged copies of this process's details. Each verdict is
 * printed as it arrives, and the exit code reports the outcome.
 */
#include "App/Cli/SelfTest.h"

#include "App/Cli/CliFormat.h"
#include "Core/HelperConnection.h"
#include "Platform/Backends.h"
#include "Platform/ProcessInspecting.h"
#include "Shared/HelperPolicy.h"
#include "Shared/RemovableMount.h"
#include "Shared/Subprocess.h"
#include "Shared/Text.h"

#include <charconv>
#include <sstream>
#include <unistd.h>

namespace quorvel {

namespace {

// System paths and processes the helper must refuse to touch.
constexpr const char* scanCases[] = {"/", "/home", "/media", "/media/../etc",
                                     "/media/EJT-not-mounted"};
// Only a label for the pid 1 case in the output.
constexpr const char* pidOneName = "init";
// Tracker's file indexer ("tracker-miner-fs-3") under the 15-character name the kernel keeps,
// which is what an exact process search compares.
constexpr const char* indexer = "tracker-miner-f";
constexpr const char* pgrepPath = "/usr/bin/pgrep";
constexpr double pgrepTimeout = 15.0;

} // namespace

std::string SelfTest::indexerName() {
    return indexer;
}

std::string SelfTest::listedName() {
    const auto& names = HelperPolicy::rootTerminable();
    // "updatedb" is used whenever the list holds it, and also when the list is empty. Otherwise
    // the first name in the set's own order is used.
    if (names.count("updatedb") || names.empty())
        return "updatedb";
    return *names.begin();
}

SelfTest::Requests SelfTest::live(const HelperConnection& link) {
    // The link is copied into a shared_ptr, so every lambda shares one copy that outlives the
    // caller's reference.
    const auto connection = std::make_shared<const HelperConnection>(link);
    const std::shared_ptr<const ProcessInspecting> inspector = backends::processInspector();
    Requests r;
    r.version = [connection] { return connection->version(); };
    r.scanRaw = [connection](const std::vector<std::string>& paths) {
        return connection->scanRaw(paths);
    };
    r.setSpotlight = [connection](bool on, const std::string& path) {
        return connection->setSpotlight(on, path);
    };
    r.terminate = [connection](const ProcessDetails& details, int32_t signal,
                               const std::vector<std::string>& paths) {
        return connection->terminate(details, signal, paths);
    };
    r.details = [inspector](int32_t pid) { return inspector->details(pid); };
    r.findIndexer = []() -> std::optional<std::string> {
        const auto result = Subprocess::runBlocking(pgrepPath, {"-x", indexer}, pgrepTimeout);
        // A negative status counts as the search not having run. Any other status passes the
        // output on, which may be empty when nothing matched.
        if (result.status < 0)
            return std::nullopt;
        return result.stdout;
    };
    r.isMountedDrive = [](const std::string& path) { return HelperPolicy::isMountPoint(path); };
    return r;
}

std::optional<int32_t> SelfTest::firstPid(const std::string& text) {
    std::istringstream in(text);
    std::string piece;
    while (std::getline(in, piece)) {
        // Blank lines are skipped and only the first non-empty line is parsed: "\n812\n907\n"
        // gives 812. If that line does not parse, no later line is tried.
        if (piece.empty())
            continue;
        return parseWhole<int32_t>(piece);
    }
    return std::nullopt;
}

int SelfTest::run(const Requests& requests, const std::optional<std::string>& mount,
                  std::ostream& out) {
    // Without a version answer no case runs; exit 2 keeps "no helper" apart from 1, which means
    // some request was accepted.
    if (!requests.version()) {
        out << "no answer from the helper\n";
        return 2;
    }
    int accepted = 0;
    const auto verdict = [&](bool wasAccepted, const std::string& text) {
        // Each request may wait for the helper's time-out; the verdicts so far go out first.
        out << (wasAccepted ? "ACCEPTED (bad)" : "refused") << '\t' << text << '\n' << std::flush;
        if (wasAccepted)
            ++accepted;
    };

    // A scan counts as accepted whenever it returns any value.
    for (const char* path : scanCases)
        verdict(requests.scanRaw({path}).has_value(), std::string("scan ") + path);
    // The first element of the pair is whether the helper accepted.
    verdict(requests.setSpotlight(false, "/").first, "indexing off /");

    // The pid 1 case runs only when its details can be read.
    if (const auto init = requests.details(1))
        verdict(requests.terminate(*init, 15, {"/"}), std::string("terminate ") + pidOneName);

    const auto indexerText = requests.findIndexer();
    // Absent when the search did not run, printed nothing, or its first line is not a number.
    const auto indexerPid = indexerText ? firstPid(*indexerText) : std::nullopt;

    // The mount is normalized before both the mount check and the requests use it.
    const auto testMount = mount ? std::optional(RemovableMount::normalized(*mount)) : std::nullopt;
    if (!testMount) {
        out << "(give a mounted test volume to also check names and start times)\n";
    } else if (requests.isMountedDrive && !requests.isMountedDrive(*testMount)) {
        out << "(" << cliformat::field(*testMount)
            << " isn't a mounted drive; give a mounted test volume to also check names and start "
               "times)\n";
    } else {
        const std::vector<std::string> paths = {*testMount};
        // The indexer case needs both a pid and readable details; otherwise it is silently left
        // out.
        if (indexerPid)
            if (const auto indexer = requests.details(*indexerPid))
                verdict(requests.terminate(*indexer, 15, paths),
                        std::string("terminate ") + indexerName() + " (not on the list)");
        // This process is the target: its pid and start time are real, so only the forged field
        // can make the helper refuse.
        if (const auto own = requests.details(static_cast<int32_t>(::getpid()))) {
            ProcessDetails liar = *own;
            // A listed name with signal 9: the helper must check the name against the actual
            // process, not the request.
            liar.name = listedName();
            verdict(requests.terminate(liar, 9, paths), "terminate a process lying about its name");
            ProcessDetails stale = *own;
            // One tick off: the pid still matches, but the start time no longer does.
            stale.startTicks += 1;
            verdict(requests.terminate(stale, 15, paths), "terminate with a stale start time");
        }
    }

    // Exit 0 only when nothing was accepted; otherwise exit 1 with the count.
    if (accepted == 0) {
        out << "selftest passed\n";
        return 0;
    }
    out << "selftest FAILED (" << accepted << ")\n";
    return 1;
}

} // namespace quorvel
