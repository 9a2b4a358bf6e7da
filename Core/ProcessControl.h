#pragma once

#include "Core/HelperConnection.h"
#include "Core/ProcessControlling.h"
#include "Shared/ProcessFacts.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

class ProcessInspecting;
class WindowClosing;

// Process control for one drive being freed. Holds no mutable state; usable from any thread.
class ProcessControl final : public ProcessControlling {
public:
    // The helper's terminate request: the pid and start of the details given, signal, mount
    // paths. Answers the helper's flag; false when there is no answer.
    using TerminateFunction = std::function<bool(const ProcessDetails& details, int32_t signal,
                                                 std::vector<std::string> mountPaths)>;

    static constexpr double wexelStopTimeout = 10.0;

    // The default: the helper's terminate through HelperConnection.
    static bool helperTerminate(const ProcessDetails& details, int32_t signal,
                                std::vector<std::string> mountPaths) {
        return HelperConnection().terminate(details, signal, mountPaths);
    }

    // An empty `terminate` answers false (no helper link); a null `windows` uses the X11 closer.
    ProcessControl(std::shared_ptr<const ProcessInspecting> inspector,
                   std::vector<std::string> mountPaths,
                   TerminateFunction terminate = helperTerminate,
                   std::shared_ptr<const WindowClosing> windows = {});

    const std::vector<std::string>& mountPaths() const { return mountPaths_; }

    bool isAlive(const ProcessDetails& details) const override;
    bool signal(const ProcessDetails& details, int32_t signal) const override;
    bool quitApp(const ProcessDetails& details) const override;
    bool stopWexelServer(const ProcessDetails& details) const override;

    // Same pid (above 1, not ours), owned by us, and a fresh reading with the same start ticks
    // and owner.
    bool isSameProcess(const ProcessDetails& details) const;

private:
    // A handle on the run the details describe, taken before they are checked, so what is done
    // through it after the check reaches that run or nothing. None when it is another run, or
    // it has ended.
    std::optional<ProcessHandle> sameProcessHandle(const ProcessDetails& details) const;

    std::shared_ptr<const ProcessInspecting> inspector_;
    std::vector<std::string> mountPaths_;
    TerminateFunction terminate_;
    std::shared_ptr<const WindowClosing> windows_;
};

} // namespace quorvel
