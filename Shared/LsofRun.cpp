#include "Shared/LsofRun.h"

#include "Shared/LsofParser.h"
#include "Shared/Text.h"

extern char** environ;

namespace quorvel {

std::vector<std::string> LsofRun::arguments(const std::vector<std::string>& mountPaths) {
    std::vector<std::string> args = {"-w", "-n", "-P", "-F", std::string(LsofParser::fields), "--"};
    args.insert(args.end(), mountPaths.begin(), mountPaths.end());
    return args;
}

std::vector<std::string> LsofRun::environment() {
    // Not looked up first (that costs as much as a tenth of a small scan): where the machine has
    // no such locale lsof keeps the C one and escapes those bytes, which the parser decodes.
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        // LC_ALL overrides LC_CTYPE, so it goes.
        if (entry.starts_with("LC_ALL=") || entry.starts_with("LC_CTYPE="))
            continue;
        env.emplace_back(entry);
    }
    env.emplace_back("LC_CTYPE=C.UTF-8");
    return env;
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
