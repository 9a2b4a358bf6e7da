#include "Shared/LsofRun.h"

#include "Shared/LsofParser.h"
#include "Shared/Text.h"

#include <clocale>
#include <locale.h>

extern char** environ;

namespace quorvel {

std::vector<std::string> LsofRun::arguments(const std::vector<std::string>& mountPaths) {
    std::vector<std::string> args = {"-w", "-n", "-P", "-F", std::string(LsofParser::fields), "--"};
    args.insert(args.end(), mountPaths.begin(), mountPaths.end());
    return args;
}

std::vector<std::string> LsofRun::environment() {
    static constexpr const char* utf8 = "C.UTF-8";
    static const bool available = [] {
        const locale_t l = ::newlocale(LC_CTYPE_MASK, utf8, locale_t(0));
        if (l != locale_t(0))
            ::freelocale(l);
        return l != locale_t(0);
    }();
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        // LC_ALL overrides LC_CTYPE, so it goes when the character type is set.
        if (available && (entry.starts_with("LC_ALL=") || entry.starts_with("LC_CTYPE=")))
            continue;
        env.emplace_back(entry);
    }
    if (available)
        env.push_back(std::string("LC_CTYPE=") + utf8);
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
