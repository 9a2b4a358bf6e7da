#include "Core/HolderScanner.h"

#include "Shared/LsofParser.h"
#include "Shared/Subprocess.h"

#include <algorithm>
#include <atomic>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_set>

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

    // Whatever was read counts, even from a run that failed or timed out; of a run cut short,
    // only the lines it finished.
    const auto run = Subprocess::runBlocking(lsofPath, lsofArguments(kept), lsofTimeoutSeconds);
    const std::string_view text =
        run.timedOut ? LsofParser::completeLines(run.stdout) : std::string_view(run.stdout);
    return {merge(LsofParser::parse(text), dissenter), false};
}

std::vector<Holder> HolderScanner::scan(const std::string& mountPath,
                                        std::optional<int32_t> dissenter) const {
    return scan(std::vector<std::string>{mountPath}, dissenter).holders;
}

std::vector<Holder> HolderScanner::merge(const std::vector<LsofProcess>& records,
                                         std::optional<int32_t> dissenter) const {
    const int32_t own = ::getpid();
    // The first record of each pid, in lsof's order.
    std::vector<const LsofProcess*> firsts;
    std::unordered_set<int32_t> seen;
    for (const auto& record : records)
        if (record.pid != own && seen.insert(record.pid).second)
            firsts.push_back(&record);

    // Reading /proc dominates for many holders; the reads of different processes are independent.
    std::vector<std::optional<ProcessDetails>> facts(firsts.size());
    if (inspector_) {
        const auto fetch = [&](size_t i) { facts[i] = inspector_->details(firsts[i]->pid); };
        const size_t workers = detailWorkers(firsts.size());
        if (workers <= 1) {
            for (size_t i = 0; i < firsts.size(); ++i)
                fetch(i);
        } else {
            std::atomic<size_t> next{0};
            const auto work = [&] {
                for (size_t i; (i = next.fetch_add(1)) < firsts.size();)
                    fetch(i);
            };
            std::vector<std::thread> threads;
            threads.reserve(workers - 1);
            try {
                for (size_t w = 1; w < workers; ++w)
                    threads.emplace_back(work);
            } catch (const std::system_error&) {
                // No more threads to be had: the ones running and this one share the rest.
            }
            work();
            for (auto& t : threads)
                t.join();
        }
    }

    std::vector<Holder> holders;
    holders.reserve(firsts.size() + 1);
    for (size_t i = 0; i < firsts.size(); ++i) {
        const LsofProcess& record = *firsts[i];
        auto& details = facts[i];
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

size_t HolderScanner::detailWorkers(size_t processes) {
    if (processes < minProcessesPerWorker * 2)
        return 1;
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min({cores, maxDetailWorkers, processes / minProcessesPerWorker});
}

} // namespace quorvel
