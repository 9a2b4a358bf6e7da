#include "App/Cli/CLI.h"

#include "App/Cli/CliFormat.h"
#include "App/Cli/SelfTest.h"
#include "Core/Classify.h"
#include "Core/Ejector.h"
#include "Core/HelperConnection.h"
#include "Core/HolderScanner.h"
#include "Core/ProcessControl.h"
#include "Core/Resolver.h"
#include "Platform/Backends.h"
#include "Platform/DiskSession.h"
#include "Shared/FileSystem.h"
#include "Shared/MountTable.h"
#include "Shared/RemovableMount.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>

namespace quorvel {

namespace fmt = cliformat;

namespace {

// Lines collect in the stream's buffer and go out together: at the end of the command, and
// before anything that may take long (a scan, closing holders, an eject), so a script reading
// the output still sees each step before the wait that follows it.
void print(std::ostream& out, const std::string& line) {
    out << line << '\n';
}

void beforeWaiting(std::ostream& out) {
    out.flush();
}

// What holds the drive and how far the eject got, as comment lines after its outcome line.
void printNotes(std::ostream& out, const EjectResult& result) {
    for (const auto& note : result.notes())
        print(out, "# " + fmt::field(note));
}

// Standard error is not buffered: what went before on standard output goes out first, so the two
// stay in order on a terminal.
void scanNote(std::ostream& out, std::ostream& err, const HolderScanner::Result& result) {
    out.flush();
    err << fmt::scanNote(result.sawEverything, result.incomplete) << std::flush;
}

// The last component of a path as the file manager names it: "/media/X/" gives "X".
std::string lastComponent(const std::string& path) {
    const auto end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return path.empty() ? "" : "/";
    const auto slash = path.rfind('/', end);
    const size_t from = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(from, end + 1 - from);
}

bool listsPath(const Drive& drive, const std::string& normalizedPath) {
    const auto paths = drive.mountPaths();
    return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
        return RemovableMount::normalized(p) == normalizedPath;
    });
}

// What a path that names no mount gets; the path as the user typed it.
std::string nothingMountedAt(const std::string& typed) {
    return "Nothing is mounted at \u201c" + typed + "\u201d.";
}

// A folder with drives mounted under it: one comment line each, so the user sees what they meant.
void belowNotes(const std::vector<Drive>& below, std::ostream& out, std::ostream& err) {
    out.flush();
    for (const auto& drive : below)
        err << "# mounted under it: " << fmt::field(drive.name()) << " ("
            << fmt::field(drive.mountPaths().front()) << ")\n";
    err.flush();
}

bool isWriter(const Assessment& a) {
    return a.category == HolderCategory::block || !a.holder.process.writeFiles().empty();
}

// The command line does not wait for a writer as the app does: it says when to try again.
void runAgainNote(std::ostream& out, std::ostream& err, const Assessment& writer) {
    out.flush();
    err << "# run the command again when " << fmt::field(writer.title) << " (pid "
        << writer.holder.process.pid << ") has finished" << std::endl;
}

HolderScanner makeScanner() {
    HolderScanner scanner(backends::processInspector());
    scanner.whileLsofRuns = prepareClassify;
    return scanner;
}

// The holders that a look found writing, by pid.
using Writers = std::map<int32_t, Assessment>;

void noteWriters(const std::vector<Assessment>& assessed, Writers& writers) {
    for (const auto& a : assessed)
        if (isWriter(a))
            writers.emplace(a.id(), a);
}

// An eject that was not busy: ejected, or why it failed.
int printFirstAnswer(const EjectResult& result, std::ostream& out) {
    if (const auto* failed = result.asFailed()) {
        print(out, fmt::failedLine(failed->message));
        printNotes(out, result);
        return CLI::usageOrFailure;
    }
    print(out, "ejected");
    return CLI::done;
}

// A busy eject's line, then a scan for its holders, each printed as a row.
std::vector<Assessment> scanBusy(const EjectResult& busyResult, const HolderScanner& scanner,
                                 const std::vector<std::string>& mountPaths, std::ostream& out,
                                 std::ostream& err) {
    const auto* busy = busyResult.asBusy();
    print(out, fmt::busyLine("busy", busy->dissenter, busy->dissenterPath));
    printNotes(out, busyResult);
    beforeWaiting(out);
    auto result = scanner.scan(mountPaths, busy->dissenter);
    auto assessments = classifyHolders(mountPaths, std::move(result.holders), result.sawEverything);
    scanNote(out, err, result);
    for (const auto& a : assessments)
        CLI::printRow(a, out);
    return assessments;
}

int printBlockers(const std::vector<Assessment>& blocking, std::ostream& out, std::ostream& err) {
    for (const auto& a : blocking) {
        print(out, fmt::blockedLine(a));
        if (isWriter(a))
            runAgainNote(out, err, a);
    }
    return CLI::blocked;
}

// The resolver's run over the holders the options choose, each step printed. It gets every
// holder but those the options leave out, so that it says why it leaves each one alone; those
// left out are said here.
ResolverReport closeHolders(const Drive& drive, const std::vector<Assessment>& assessments,
                            bool closeSafe, bool closeAsk, const std::shared_ptr<Ejector>& ejector,
                            const HolderScanner& scanner, const std::shared_ptr<Writers>& writers,
                            std::ostream& out, std::ostream& err) {
    const auto leftOut = CLI::notChosen(assessments, closeSafe, closeAsk);
    std::vector<Assessment> closing;
    for (const auto& a : assessments)
        if (std::none_of(leftOut.begin(), leftOut.end(),
                         [&](const Assessment& l) { return l.id() == a.id(); }))
            closing.push_back(a);

    const auto mountPaths = drive.mountPaths();
    const auto control = std::make_shared<ProcessControl>(backends::processInspector(), mountPaths);
    const Resolver resolver(control, ejector, [scanner, mountPaths, writers] {
        auto look = scanner.scan(mountPaths);
        auto assessed = classifyHolders(mountPaths, std::move(look.holders), look.sawEverything);
        noteWriters(assessed, *writers);
        return Resolver::Look{std::move(assessed), look.incomplete};
    });
    for (const auto& a : leftOut)
        print(out, fmt::line({"step", describe(ResolverReport::Step::skipped(
                                          a.id(), ResolverReport::SkipReason::notChosen))}));
    beforeWaiting(out);
    ResolverReport report = resolver.run(drive, closing);
    for (const auto& step : report.steps)
        print(out, fmt::line({"step", describe(step)}));
    if (report.cutShort) {
        out.flush();
        err << fmt::cutShortCheckNote(*report.cutShort) << std::flush;
    }
    return report;
}

// A drive the resolver could not eject: who still writes to it, by one last look (a holder may
// have started writing after the resolver's last look, when it was asked to close), then the
// answer.
int printStillHeld(const EjectResult& result, const HolderScanner& scanner,
                   const std::vector<std::string>& mountPaths, Writers& writers, std::ostream& out,
                   std::ostream& err) {
    beforeWaiting(out);
    auto last = scanner.scan(mountPaths);
    noteWriters(classifyHolders(mountPaths, std::move(last.holders), last.sawEverything), writers);
    for (const auto& [pid, writer] : writers) {
        print(out, fmt::blockedLine(writer));
        runAgainNote(out, err, writer);
    }
    const int code = writers.empty() ? -1 : CLI::blocked;
    if (const auto* stillBusy = result.asBusy()) {
        print(out, fmt::busyLine("still-busy", stillBusy->dissenter, stillBusy->dissenterPath));
        printNotes(out, result);
        return code < 0 ? CLI::stillBusy : code;
    }
    const auto* failed = result.asFailed();
    print(out, fmt::failedLine(failed ? failed->message : std::string()));
    printNotes(out, result);
    return code < 0 ? CLI::usageOrFailure : code;
}

} // namespace

int CLI::run(const std::vector<std::string>& words) {
    const int code = run(words, std::cout, std::cerr);
    std::cout.flush();
    return code;
}

int CLI::run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
    const CliCommand c = CliCommand::parse(words);
    switch (c.kind) {
    case CliCommand::Kind::list:
        return list(out);
    case CliCommand::Kind::scan:
        return scan(c.mount, c.files, out, err);
    case CliCommand::Kind::eject:
        return eject(c.mount, c.closeSafe, c.closeAsk, out, err);
    case CliCommand::Kind::ejectAll:
        return ejectAll(c.mounts, out, err);
    case CliCommand::Kind::helper:
        return helper(c.helper, c.testMount, out);
    case CliCommand::Kind::indexing:
        return indexing(c.on, c.mount, out);
    case CliCommand::Kind::help:
        out << fmt::usage() << std::flush;
        return done;
    case CliCommand::Kind::usage:
        break;
    }
    err << fmt::usage() << std::flush;
    return usageOrFailure;
}

std::vector<Drive> CLI::drives() {
    return Drive::group(Volume::mounted(*backends::diskSession()));
}

Drive CLI::driveOf(const std::string& path) {
    return driveOf(path, *backends::diskSession());
}

Drive CLI::driveOf(const std::string& path, const DiskSession& session) {
    return driveOf(path, Drive::group(Volume::onDiskOf(RemovableMount::normalized(path), session)));
}

Drive CLI::driveOf(const std::string& given, const std::vector<Drive>& drives) {
    // Compared as a path: "/media/Stick/", "/media/./Stick" and "Stick" run in /media all name
    // /media/Stick.
    const std::string path = RemovableMount::normalized(given);
    for (const auto& drive : drives)
        if (listsPath(drive, path))
            return drive;
    Volume volume;
    volume.name = lastComponent(path);
    volume.mountPath = path;
    return Drive(path, {volume});
}

std::string CLI::resolvedPath(const std::string& typed) {
    if (typed.empty())
        return typed;
    // Read by this process, as the user: a folder the user may not enter names nothing for them.
    if (char* real = ::realpath(typed.c_str(), nullptr)) {
        std::string path(real);
        std::free(real);
        return path;
    }
    return RemovableMount::normalized(typed);
}

std::vector<Drive> CLI::drivesBelow(const std::string& folder, const std::vector<Drive>& drives) {
    std::vector<Drive> below;
    for (const auto& drive : drives) {
        const auto paths = drive.mountPaths();
        if (std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
                return isStrictlyBelow(RemovableMount::normalized(p), folder);
            }))
            below.push_back(drive);
    }
    return below;
}

CLI::Target CLI::target(const std::string& typed, const DiskSession& session) {
    return target(typed, resolvedPath(typed), session);
}

CLI::Target CLI::target(const std::string& typed, std::string path, const DiskSession& session) {
    Target t;
    t.typed = typed;
    t.path = std::move(path);
    if (t.path.empty())
        return t;
    for (auto& drive : Drive::group(Volume::onDiskOf(t.path, session)))
        if (listsPath(drive, t.path))
            t.drive = std::move(drive);
    if (t.drive)
        return t;
    const auto mounts = MountTable::read();
    t.mountedOther = std::any_of(mounts.begin(), mounts.end(),
                                 [&](const MountEntry& m) { return m.mountPoint == t.path; });
    if (!t.mountedOther)
        t.below = drivesBelow(t.path, Drive::group(Volume::mounted(session)));
    return t;
}

int CLI::printNoDrive(const Target& target, std::ostream& out, std::ostream& err) {
    if (target.mountedOther) {
        print(out, fmt::failedLine(Ejector::notExternalDrive));
        return usageOrFailure;
    }
    print(out, fmt::line({"failed", nothingMountedAt(target.typed)}));
    belowNotes(target.below, out, err);
    return usageOrFailure;
}

void CLI::printRow(const Assessment& assessment, std::ostream& out) {
    print(out, fmt::holderRow(assessment));
}

int CLI::list(std::ostream& out) {
    for (const auto& drive : drives())
        print(out, fmt::driveLine(drive.name(), drive.mountPaths(), drive.summary()));
    return done;
}

int CLI::scan(const std::string& mount, bool files, std::ostream& out, std::ostream& err) {
    const HolderScanner scanner = makeScanner();
    std::string path = resolvedPath(mount);
    // lsof takes longest: on a path that is a mount it starts at once, while the drive is found.
    std::optional<HolderScanner::Begun> early;
    if (isMountRoot(path))
        early.emplace(scanner.begin({path}));
    const Target t = target(mount, std::move(path), *backends::diskSession());
    if (!t.drive)
        return printNoDrive(t, out, err);
    const Drive& drive = *t.drive;
    // A drive with more volumes is looked at whole, by one lsof.
    if (early && early->mountPaths() != drive.mountPaths())
        early.reset();
    auto result = early ? scanner.finish(std::move(*early)) : scanner.scan(drive.mountPaths());
    const auto assessments =
        classifyHolders(drive.mountPaths(), std::move(result.holders), result.sawEverything);
    scanNote(out, err, result);
    for (const auto& a : assessments) {
        printRow(a, out);
        if (files)
            for (const auto& f : a.holder.process.files)
                print(out, fmt::openFileLine(f));
    }
    // The rows of a look cut short are only what it saw: no script may read them as all.
    return result.incomplete ? usageOrFailure : done;
}

std::vector<Assessment> CLI::blockers(const std::vector<Assessment>& assessments) {
    std::vector<Assessment> out;
    for (const auto& a : assessments)
        if (a.category == HolderCategory::block || a.category == HolderCategory::self)
            out.push_back(a);
    return out;
}

std::vector<Assessment> CLI::toClose(const std::vector<Assessment>& assessments, bool closeSafe,
                                     bool closeAsk) {
    std::vector<Assessment> out;
    for (const auto& a : assessments)
        if (a.isClosable() && ((closeSafe && a.category == HolderCategory::safe) ||
                               (closeAsk && a.category == HolderCategory::ask)))
            out.push_back(a);
    return out;
}

std::vector<Assessment> CLI::notChosen(const std::vector<Assessment>& assessments, bool closeSafe,
                                       bool closeAsk) {
    const auto chosen = toClose(assessments, closeSafe, closeAsk);
    std::vector<Assessment> out;
    for (const auto& a : assessments)
        if (a.isClosable() && a.category != HolderCategory::block &&
            a.category != HolderCategory::self &&
            std::none_of(chosen.begin(), chosen.end(),
                         [&](const Assessment& c) { return c.id() == a.id(); }))
            out.push_back(a);
    return out;
}

int CLI::eject(const std::string& mount, bool closeSafe, bool closeAsk, std::ostream& out,
               std::ostream& err) {
    const auto ejector = std::make_shared<Ejector>();
    const HolderScanner scanner = makeScanner();
    const Target t = target(mount, *backends::diskSession());
    if (!t.drive && !t.mountedOther)
        return printNoDrive(t, out, err);
    // Something else mounted there: the ejector says what it is.
    const Drive drive = t.drive ? *t.drive : driveOf(t.path, std::vector<Drive>{});
    const auto mountPaths = drive.mountPaths();

    const EjectResult first = ejector->eject(drive, false);
    if (!first.isBusy())
        return printFirstAnswer(first, out);
    const auto assessments = scanBusy(first, scanner, mountPaths, out, err);
    if (const auto blocking = blockers(assessments); !blocking.empty())
        return printBlockers(blocking, out, err);

    // Whoever a later look finds writing holds the drive as a blocker does, also a holder that
    // started writing when it was asked to close.
    const auto writers = std::make_shared<Writers>();
    const ResolverReport report =
        closeHolders(drive, assessments, closeSafe, closeAsk, ejector, scanner, writers, out, err);
    if (report.result.isSuccess()) {
        print(out, "ejected");
        return done;
    }
    return printStillHeld(report.result, scanner, mountPaths, *writers, out, err);
}

std::vector<Drive> CLI::resolveDrives(const std::vector<std::string>& mounts,
                                      const std::function<Drive(const std::string&)>& driveOf) {
    std::vector<Drive> resolved;
    for (const auto& path : mounts) {
        const std::string normalized = RemovableMount::normalized(path);
        const bool known = std::any_of(resolved.begin(), resolved.end(),
                                       [&](const Drive& d) { return listsPath(d, normalized); });
        if (!known)
            resolved.push_back(driveOf(path));
    }
    return resolved;
}

int CLI::printOutcome(const std::vector<Drive>& drives, const BatchEject::Outcome& outcome,
                      std::ostream& out) {
    // A drive without any answer is reported as failed, and counts as one.
    bool allEjected = outcome.busy.empty() && outcome.failed.empty();
    for (const auto& drive : drives) {
        const auto& ejected = outcome.ejected;
        if (std::find(ejected.begin(), ejected.end(), drive.id) != ejected.end()) {
            print(out, fmt::line({"ejected", drive.name()}));
        } else if (const auto busy = outcome.busy.find(drive.id); busy != outcome.busy.end()) {
            print(out, fmt::line({"busy", drive.name()}));
            printNotes(out, busy->second);
        } else {
            const auto failed = outcome.failed.find(drive.id);
            print(out, fmt::line({"failed", drive.name()}) + '\t' +
                           fmt::message(failed == outcome.failed.end() ? "" : failed->second));
            allEjected = false;
        }
    }
    return allEjected ? done : stillBusy;
}

int CLI::ejectAll(const std::vector<std::string>& mounts, std::ostream& out, std::ostream& err) {
    // One reading of the mount table for all of them.
    const auto live = backends::diskSession();
    const auto frozen = live->snapshot();
    const DiskSession& session = frozen ? *frozen : *live;
    // A path that names nothing mounted is said at once and the others are still ejected.
    int code = done;
    std::map<std::string, Drive> found;
    std::vector<std::string> paths;
    for (const auto& typed : mounts) {
        Target t = target(typed, session);
        if (!t.drive && !t.mountedOther) {
            print(out, fmt::line({"failed", typed, nothingMountedAt(typed)}));
            belowNotes(t.below, out, err);
            code = usageOrFailure;
            continue;
        }
        if (t.drive)
            found.emplace(t.path, *t.drive);
        paths.push_back(t.path);
    }
    if (paths.empty())
        return code;
    const auto resolved = resolveDrives(paths, [&](const std::string& path) {
        const auto it = found.find(path);
        return it != found.end() ? it->second : driveOf(path, std::vector<Drive>{});
    });
    Ejector ejector;
    const int batch = printOutcome(resolved, BatchEject::run(resolved, ejector), out);
    return code == done ? batch : code;
}

int CLI::indexing(bool on, const std::string& mount, std::ostream& out) {
    // Read as scan reads a path ("/media/u/D/", "/media/u/./D" and a link to the drive name it);
    // the helper then checks the resolved path, following no link.
    const auto [ok, message] = HelperConnection().setSpotlight(on, resolvedPath(mount));
    print(out, fmt::indexingLine(ok, message));
    return ok ? done : usageOrFailure;
}

int CLI::helper(CliCommand::HelperSub sub, const std::optional<std::string>& testMount,
                std::ostream& out) {
    return helper(HelperConnection(), sub, testMount, out);
}

int CLI::helper(const HelperConnection& connection, CliCommand::HelperSub sub,
                const std::optional<std::string>& testMount, std::ostream& out) {
    using Sub = CliCommand::HelperSub;
    switch (sub) {
    case Sub::status:
        print(out, std::string(HelperConnection::caseName(connection.state())));
        return done;
    case Sub::registerHelper: {
        const auto [state, error] = connection.registerHelper(false);
        std::vector<std::string> fields = {std::string(HelperConnection::caseName(state))};
        std::string line = fmt::line(fields);
        if (error)
            line += '\t' + fmt::message(*error);
        print(out, line);
        return state == HelperConnection::State::on ? done : usageOrFailure;
    }
    case Sub::unregisterHelper:
        if (const auto error = connection.unregister()) {
            print(out, fmt::failedLine(*error));
            return usageOrFailure;
        }
        print(out, std::string(HelperConnection::caseName(connection.state())));
        return done;
    case Sub::version:
        if (const auto version = connection.version()) {
            print(out, fmt::field(*version));
            return done;
        }
        print(out, "no answer");
        return usageOrFailure;
    case Sub::selftest:
        return SelfTest::run(SelfTest::live(connection), testMount, out);
    }
    return usageOrFailure;
}

int CLI::helperSelfTest(const std::optional<std::string>& mount, std::ostream& out) {
    return SelfTest::run(SelfTest::live(HelperConnection()), mount, out);
}

} // namespace quorvel
