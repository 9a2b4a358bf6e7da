#include "Core/HolderScanner.h"

#include "Core/LsofParser.h"
#include "Core/Subprocess.h"

#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {

HolderScanner::HolderScanner(std::shared_ptr<const ProcessInspecting> inspector, RootScan rootScan)
    : rootScan(std::move(rootScan)), inspector_(std::move(inspector)) {}

std::vector<std::string> HolderScanner::lsofArguments(const std::vector<std::string>& mountPaths) {
    std::vector<std::string> args = {"-w", "-n", "-P", "-F", std::string(LsofParser::fields), "--"};
    args.insert(args.end(), mountPaths.begin(), mountPaths.end());
    return args;
}

HolderScanner::Result HolderScanner::scan(const std::vector<std::string>& mountPaths,
                                          std::optional<int32_t> dissenter) const {
    std::vector<std::string> kept;
    for (const auto& path : mountPaths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0)
            kept.push_back(path);
    }
    if (kept.empty())
        return {merge({}, dissenter), false};

    if (rootScan) {
        // An empty text is an answer: root saw nothing holding the drive.
        if (const auto text = rootScan(kept))
            return {merge(LsofParser::parse(*text), dissenter), true};
    }

    // Whatever was read counts, even from a run that failed or timed out.
    const auto run = Subprocess::runBlocking(lsofPath, lsofArguments(kept), lsofTimeout);
    return {merge(LsofParser::parse(run.stdout), dissenter), false};
}

std::vector<Holder> HolderScanner::scan(const std::string& mountPath,
                                        std::optional<int32_t> dissenter) const {
    return scan(std::vector<std::string>{mountPath}, dissenter).holders;
}

std::vector<Holder> HolderScanner::merge(const std::vector<LsofProcess>& records,
                                         std::optional<int32_t> dissenter) const {
    const int32_t own = ::getpid();
    std::vector<Holder> holders;
    std::set<int32_t> seen;
    for (const auto& record : records) {
        if (seen.count(record.pid) || record.pid == own)
            continue;
        seen.insert(record.pid);
        auto details = inspector_ ? inspector_->details(record.pid) : std::nullopt;
        if (!details) {
            // The process is gone: keep what lsof told about it.
            ProcessDetails fallback;
            fallback.pid = record.pid;
            fallback.name = record.command;
            fallback.ppid = record.ppid.value_or(1);
            fallback.uid = record.uid.value_or(0);
            details = std::move(fallback);
        }
        holders.push_back(Holder{record, std::move(*details), false});
    }
    if (dissenter && *dissenter > 0 && !seen.count(*dissenter) && inspector_) {
        if (auto details = inspector_->details(*dissenter)) {
            LsofProcess process(*dissenter, details->name, details->uid, details->ppid);
            holders.push_back(Holder{std::move(process), std::move(*details), true});
        }
    }
    return holders;
}

} // namespace quorvel
