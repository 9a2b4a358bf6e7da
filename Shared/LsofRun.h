#pragma once

#include "Shared/Subprocess.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// How lsof is run on drives, by the app as the user and by the helper as root alike: the
// program, its time limit, its arguments, and when a run counts as a look at the drives.
class LsofRun {
public:
    static constexpr const char* path = "/usr/bin/lsof";
    static constexpr double timeout = 20.0;
    // The open-file limit lsof runs under. The helper process lsof forks first closes every
    // descriptor up to the limit: under a limit of 20000 that is a fifth of a scan, under the
    // million some containers set it takes seconds. lsof itself keeps a handful open.
    static constexpr uint64_t descriptorLimit = 1024;

    // "-w" "-n" "-P" "-F" "pcRuftaGn" "--", then the mount paths.
    static std::vector<std::string> arguments(const std::vector<std::string>& mountPaths);

    // The environment lsof runs with: this process's own, with a UTF-8 character type, so that
    // where the machine has that locale names outside ASCII come out as they are rather than as
    // escapes (a service, cron or a script often has no locale at all).
    static std::vector<std::string> environment();

    // Why a run is no complete look at the drives, or none when it ran to its end: exit 0, or 1
    // without a word on standard error (lsof's way of saying a path had no holder). One that
    // timed out, was ended by a signal, could not start or failed otherwise was cut short.
    static std::optional<std::string> incomplete(const Subprocess::Result& run);
};

} // namespace quorvel
