#include "Helper/HelperService.h"

#include "Helper/HelperLog.h"
#include "Shared/FileSystemFiles.h"
#include "Shared/HelperPolicy.h"
#include "Shared/InstallPaths.h"
#include "Shared/LsofParser.h"
#include "Shared/MountTable.h"
#include "Shared/Text.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <unistd.h>

#ifndef QUORVEL_VERSION
#define QUORVEL_VERSION "?"
#endif
#ifndef QUORVEL_BUILD
#define QUORVEL_BUILD "?"
#endif

namespace quorvel {

namespace {

// The log names the indexing switch by this tool's own name.
constexpr const char* indexToolName = "quorvel-index";

std::error_code sendSignal(const HelperService::Process& process, int32_t signal) {
    return process.handle ? process.handle->signal(signal) : systemError(ESRCH);
}

} // namespace

HelperService::HelperService(Environment environment, uint32_t callerUid)
    : env_(std::move(environment)), callerUid_(callerUid) {
    if (!env_.mountTable)
        env_.mountTable = [] { return MountTable::read(); };
    if (!env_.isMountPoint)
        env_.isMountPoint = [](const std::string& path, const std::vector<MountEntry>& table) {
            return HelperPolicy::isMountPoint(path, table);
        };
    if (!env_.mayAskAbout)
        env_.mayAskAbout = [](const std::string& path, uint32_t uid,
                              const std::vector<MountEntry>& table) {
            return HelperPolicy::mayAskAbout(path, uid, table);
        };
    if (!env_.process)
        env_.process = [](int32_t pid) { return HelperPolicy::targetProcess(pid); };
    if (!env_.sameProgram)
        env_.sameProgram = [](const Process& process) {
            return HelperPolicy::runsSameProgram(process);
        };
    if (!env_.sendSignal)
        env_.sendSignal = sendSignal;
    if (!env_.run)
        // A service has no locale: lsof gets a UTF-8 one, so names outside ASCII come as they are,
        // and the open-file limit lsof is run under.
        env_.run = [lsof = env_.lsofPath](const std::string& path,
                                          const std::vector<std::string>& arguments, double timeout,
                                          size_t maxBytes) {
            const bool isLsof = path == lsof;
            return Subprocess::runBlockingUpTo(path, arguments, timeout, maxBytes,
                                               isLsof ? LsofRun::environment()
                                                      : std::vector<std::string>{},
                                               isLsof ? LsofRun::descriptorLimit : 0);
        };
    if (!env_.filesLsofMisses)
        env_.filesLsofMisses = [](const std::vector<std::string>& paths,
                                  const std::vector<MountEntry>& table) {
            return FileSystemFiles::find(FileSystemFiles::btrfsPlaces(paths, table));
        };
    if (env_.indexToolPath.empty())
        env_.indexToolPath = InstallPaths::indexTool;
    if (env_.ownPid == 0)
        env_.ownPid = static_cast<int32_t>(::getpid());
}

std::string HelperService::versionString() {
    return std::string(QUORVEL_VERSION) + " (" + QUORVEL_BUILD + ")";
}

void HelperService::touch() const {
    if (env_.touch)
        env_.touch();
}

void HelperService::logForUser(const std::string& message) const {
    if (env_.logForUser)
        env_.logForUser(callerUid_, message);
    else if (env_.log)
        env_.log(message);
}

void HelperService::logSignal(const std::string& message) const {
    if (env_.logSignal)
        env_.logSignal(callerUid_, message);
    else if (env_.log)
        env_.log(message);
}

std::optional<std::string> HelperService::incompleteLook(const Subprocess::Result& run) {
    if (run.stdoutCut)
        return tooManyFiles;
    return LsofRun::incomplete(run);
}

HelperService::Access HelperService::access(const std::string& path,
                                            const std::vector<MountEntry>& table) const {
    if (!env_.isMountPoint(path, table))
        return Access::notADrive;
    return env_.mayAskAbout(path, callerUid_, table) ? Access::allowed : Access::anotherUsers;
}

HelperService::Access HelperService::accessAll(const std::vector<std::string>& paths,
                                               const std::vector<MountEntry>& table) const {
    if (paths.empty() || paths.size() > maxMountPaths)
        return Access::notADrive;
    for (const auto& path : paths)
        if (const auto verdict = access(path, table); verdict != Access::allowed)
            return verdict;
    return Access::allowed;
}

Subprocess::Result HelperService::runLsof(const std::vector<std::string>& paths) const {
    return env_.run(env_.lsofPath, LsofRun::arguments(paths), env_.lsofTimeout, env_.maxReplyBytes);
}

std::string HelperService::withFilesLsofMissed(const std::vector<std::string>& paths,
                                               const std::vector<MountEntry>& table,
                                               std::string text) const {
    auto missed = env_.filesLsofMisses(paths, table);
    if (missed.empty())
        return text;
    // A pid's first record is the one the app takes: its files join it there. The text is
    // written again with every caret as it stands, so a name that can mean two is settled here.
    auto records = LsofParser::parse(text, [](int32_t pid, std::string_view fd,
                                              std::string_view printed) {
        return FileSystemFiles::trueName(printed, FileSystemFiles::linkTarget("/proc", pid, fd));
    });
    if (!FileSystemFiles::merge(records, std::move(missed), env_.ownPid))
        return text;
    return FileSystemFiles::lsofText(records);
}

VersionReply HelperService::version() {
    touch();
    return VersionReply{versionString()};
}

ScanReply HelperService::scan(const ScanRequest& request) {
    touch();
    ScanReply reply;
    const auto table = env_.mountTable();
    if (const auto verdict = accessAll(request.mountPaths, table); verdict != Access::allowed) {
        reply.error = verdict == Access::anotherUsers ? anotherUsersDrive : notAMountedDrive;
    } else {
        // What lsof wrote is the answer, possibly nothing, but only when it ran to its end: an
        // empty text from a run cut short would read as "nothing holds the drive".
        auto run = runLsof(request.mountPaths);
        if (auto why = incompleteLook(run))
            reply.error = std::move(*why);
        else
            reply.output = withFilesLsofMissed(request.mountPaths, table, std::move(run.stdout));
    }
    touch();
    return reply;
}

OkReply HelperService::setSpotlight(const SetSpotlightRequest& request) {
    touch();
    OkReply reply{false, notAMountedDrive};
    const auto verdict = access(request.mountPath, env_.mountTable());
    if (verdict != Access::allowed) {
        if (verdict == Access::anotherUsers)
            reply.message = anotherUsersDrive;
    } else {
        const char* onOff = request.on ? "on" : "off";
        const auto result = env_.run(env_.indexToolPath, {"-i", onOff, request.mountPath},
                                     indexTimeout, Subprocess::noLimit);
        const std::string text = trimmed(result.stdout + result.stderr);
        logForUser(std::string(indexToolName) + " -i " + onOff + " " +
                   HelperLog::field(request.mountPath) + " → " + std::to_string(result.status) +
                   " " + HelperLog::field(text));
        reply = OkReply{result.status == 0, text};
    }
    touch();
    return reply;
}

std::optional<std::string> HelperService::refusal(const TerminateRequest& request,
                                                  std::optional<Process>* target) const {
    const auto table = env_.mountTable();
    if (const auto verdict = accessAll(request.mountPaths, table); verdict != Access::allowed)
        return verdict == Access::anotherUsers ? "the drive was mounted for another user"
                                               : "not a mounted drive";
    if (request.pid < 2 || request.pid == env_.ownPid)
        return "bad request";
    if (!HelperPolicy::allowedSignals().contains(request.signal))
        return "bad request";
    const auto process = env_.process(request.pid);
    if (!process)
        return "already gone";
    // By the kernel's start ticks: the microseconds sent moved with the clock since they were read.
    if (process->startTicks != request.startTicks)
        return differentProcess;
    if (!HelperPolicy::mayTerminate(*process))
        return process->name + " is not on the helper's list";
    const auto run = runLsof(request.mountPaths);
    // A check cut short proves nothing, least of all that the process let go of the drive.
    if (auto why = incompleteLook(run))
        return "could not check the drive: " + *why;
    // A writer on another subvolume of the drive is a writer all the same.
    auto records = LsofParser::parse(run.stdout);
    FileSystemFiles::merge(records, env_.filesLsofMisses(request.mountPaths, table), env_.ownPid);
    const auto record = std::find_if(records.begin(), records.end(),
                                     [&](const LsofProcess& r) { return r.pid == request.pid; });
    // The handle still holding its run after lsof ended: the pid in lsof's records was this run's.
    if (process->handle && !process->handle->isRunning())
        return "already gone";
    if (record == records.end())
        return "it no longer holds the drive";
    if (!record->writeFiles().empty())
        return "it is writing to the drive";
    *target = process;
    return std::nullopt;
}

OkReply HelperService::terminate(const TerminateRequest& request) {
    touch();
    OkReply reply;
    const std::string pidSig =
        " pid " + std::to_string(request.pid) + " sig " + std::to_string(request.signal);
    std::optional<Process> target;
    auto reason = refusal(request, &target);
    // Once more right before the signal: a program the process exec'd during the checks has its
    // number and its handle, but it is not the one that was checked.
    if (!reason && !env_.sameProgram(*target))
        reason = differentProcess;
    if (reason) {
        logForUser("refused terminate" + pidSig + ": " + HelperLog::field(*reason));
        reply = OkReply{false, *reason};
    } else {
        const std::error_code error = env_.sendSignal(*target, request.signal);
        logSignal("terminate " + HelperLog::field(target->name) + pidSig + " → " +
                  (!error ? std::string("ok") : "errno " + std::to_string(error.value())));
        reply = !error ? OkReply{true, ""} : OkReply{false, error.message()};
    }
    touch();
    return reply;
}

std::string HelperService::encodedScan(const ScanRequest& request) {
    ScanReply reply = scan(request);
    // Escaping can take an lsof text that fit beyond what the app reads; that is known before the
    // escaped copy is made, so the two are never held at once beyond the bound.
    if (reply.output && HelperProtocol::encodedTextBound(*reply.output) + 64 > env_.maxReplyBytes)
        reply = ScanReply{std::nullopt, tooManyFiles};
    std::string encoded = HelperProtocol::encodeReply(std::move(reply));
    if (encoded.size() > env_.maxReplyBytes)
        encoded = HelperProtocol::encodeReply(ScanReply{std::nullopt, tooManyFiles});
    return encoded;
}

std::optional<std::string> HelperService::handle(std::string_view requestBody) {
    auto decoded = HelperProtocol::decodeRequest(requestBody);
    if (!decoded.ok())
        return std::nullopt;
    return std::visit(
        [this](const auto& request) -> std::string {
            using T = std::decay_t<decltype(request)>;
            if constexpr (std::is_same_v<T, VersionRequest>)
                return HelperProtocol::encodeReply(version());
            else if constexpr (std::is_same_v<T, ScanRequest>)
                return encodedScan(request);
            else if constexpr (std::is_same_v<T, SetSpotlightRequest>)
                return HelperProtocol::encodeReply(setSpotlight(request));
            else
                return HelperProtocol::encodeReply(terminate(request));
        },
        *decoded.value);
}

} // namespace quorvel
