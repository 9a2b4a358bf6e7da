#include "Shared/LsofRun.h"

#include "Shared/LsofParser.h"
#include "Shared/Text.h"

namespace quorvel {

std::vector<std::string> LsofRun::arguments(const std::vector<std::string>& mountPaths) {
    std::vector<std::string> args = {"-w", "-n", "-P", "-F", std::string(LsofParser::fields), "--"};
    args.insert(args.end(), mountPaths.begin(), mountPaths.end());
    return args;
}

std::optional<std::string> LsofRun::incomplete(const Subprocess::Result& run) {
    if (run.timedOut)
        return "lsof ran out of time";
    if (run.signaled)
        return "lsof was ended by signal " + std::to_string(run.status);
    if (run.status < 0)
        return "lsof could not be started";
    const std::string said = trimmed(run.stderr);
    if (run.status == 0 || (run.status == 1 && said.empty()))
        return std::nullopt;
    return "lsof failed with status " + std::to_string(run.status) +
           (said.empty() ? "" : ": " + said.substr(0, said.find('\n')));
}

} // namespace quorvel
