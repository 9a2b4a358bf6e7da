/*
 * Carries out the acts a drive-freeing run takes on other processes: signalling, closing an app's
 * windows, stopping a wexel server, and telling whether a process is still alive. Own-user acts
 * first compare a fresh reading of the pid with the details given, so a pid since taken by another
 * run is refused. Own processes are signalled through a handle opened before that check. Other
 * users' processes go to the terminate function, together with the mount paths that still exist.
 */
#include "Core/ProcessControl.h"

#include "Platform/Backends.h"
#include "Platform/ProcessInspecting.h"
#include "Platform/WindowClosing.h"
#include "Shared/HelperPolicy.h"
#include "Shared/Subprocess.h"

#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {

ProcessControl::ProcessControl(std::shared_ptr<const ProcessInspecting> inspector,
                               std::vector<std::string> mountPaths, TerminateFunction terminate,
                               std::shared_ptr<const WindowClosing> windows)
    : inspector_(std::move(inspector)), mountPaths_(std::move(mountPaths)),
      terminate_(std::move(terminate)), windows_(std::move(windows)) {
    // A null windows argument falls back to the closer that backends supplies, which quitApp then
    // calls without a further check.
    if (!windows_)
        windows_ = backends::windowCloser();
}

bool ProcessControl::isSameProcess(const ProcessDetails& details) const {
    // Pid 0, pid 1 and negative pids are refused outright, and so is this process itself just
    // below.
    if (details.pid <= 1)
        return false;
    if (details.pid == ::getpid())
        return false;
    // Only the caller's own processes pass; signal() sends a foreign uid down the helper path
    // instead.
    if (details.uid != ::getuid())
        return false;
    if (!inspector_)
        return false;
    const auto fresh = inspector_->details(details.pid);
    if (!fresh)
        return false;
    // Start ticks tell apart two runs that share a pid: details read at 5000 ticks against a fresh
    // reading of 9120 means the pid was reused, so the answer is false.
    return fresh->startTicks == details.startTicks && fresh->uid == details.uid;
}

std::optional<ProcessHandle>
ProcessControl::sameProcessHandle(const ProcessDetails& details) const {
    // The handle is opened before the check, so a run that exits and whose pid is reused after the
    // check cannot be reached through it.
    auto handle = ProcessHandle::open(details.pid);
    if (!handle || !isSameProcess(details))
        return std::nullopt;
    // Still running after the check: the facts read were of the run the handle holds.
    if (!handle->isRunning())
        return std::nullopt;
    return handle;
}

bool ProcessControl::isAlive(const ProcessDetails& details) const {
    // No inspector, or a pid of zero or below, reads as gone, so a wait over such details ends
    // instead of polling.
    if (!inspector_ || details.pid <= 0)
        return false;
    const auto handle = ProcessHandle::open(details.pid);
    if (!handle)
        return false;
    // The stat line alone: this is asked every round of a wait. A zombie whose parent has not
    // reaped it yet has closed everything: it is gone.
    const auto fresh = inspector_->stat(details.pid);
    return fresh && fresh->startTicks == details.startTicks && fresh->state != 'Z' &&
           fresh->state != 'X' && handle->isRunning();
}

bool ProcessControl::signal(const ProcessDetails& details, int32_t signal) const {
    // For the caller's own uid the signal goes through the checked handle; its signal call is read
    // as zero meaning success, hence the negation.
    if (details.uid == ::getuid()) {
        const auto handle = sameProcessHandle(details);
        return handle && !handle->signal(signal);
    }
    // Another user's process (root included): only the helper, and only for what it may end.
    if (!HelperPolicy::rootTerminable().contains(details.name))
        return false;
    if (!HelperPolicy::allowedSignals().contains(signal))
        return false;
    if (mountPaths_.empty())
        return false;
    // Only mount paths that stat still finds are passed on, so the list handed over may be empty
    // even though mountPaths_ was not.
    std::vector<std::string> existing;
    for (const auto& path : mountPaths_) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0)
            existing.push_back(path);
    }
    if (!terminate_)
        return false;
    return terminate_(details, signal, std::move(existing));
}

bool ProcessControl::quitApp(const ProcessDetails& details) const {
    if (!isSameProcess(details))
        return false;
    return windows_->closeWindowsOf(details.pid);
}

bool ProcessControl::stopWexelServer(const ProcessDetails& details) const {
    if (!isSameProcess(details))
        return false;
    // The path must end in "/wexel": "/usr/bin/wexel" passes, "/usr/bin/wexel2" does not. The run
    // waits at most wexelStopTimeout seconds, and only exit status 0 counts.
    static constexpr std::string_view suffix = "/wexel";
    if (!details.path || !details.path->ends_with(suffix))
        return false;
    const auto result =
        Subprocess::runBlocking(*details.path, {"server", "stop"}, wexelStopTimeout);
    return result.status == 0;
}

} // namespace quorvel
