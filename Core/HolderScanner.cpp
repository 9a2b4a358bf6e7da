#include "Core/HolderScanner.h"

#include "Core/HolderCollector.h"
#include "Shared/FileSystemFiles.h"
#include "Shared/LsofParser.h"
#include "Shared/MountTable.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace quorvel {

namespace {

// Runs work on a thread of its own and waits for it when it goes out of scope. Without a thread
// to be had nothing runs: the work is a head start, not a duty.
class Meanwhile {
public:
    explicit Meanwhile(std::function<void()> work) {
        try {
            thread_ = std::thread(std::move(work));
        } catch (const std::system_error&) {
        }
    }
    ~Meanwhile() {
        if (thread_.joinable())
            thread_.join();
    }
    Meanwhile(const Meanwhile&) = delete;
    Meanwhile& operator=(const Meanwhile&) = delete;

private:
    std::thread thread_;
};

double timeLimit() {
    const char* given = std::getenv(std::string(HolderScanner::lsofTimeoutVariable).c_str());
    if (!given)
        return HolderScanner::lsofTimeout;
    char* end = nullptr;
    const double seconds = std::strtod(given, &end);
    if (end == given || *end != '\0' || !(seconds > 0) || !(seconds < HolderScanner::lsofTimeout))
        return HolderScanner::lsofTimeout;
    return seconds;
}

} // namespace

void HolderScanner::addFilesLsofMissed(const std::vector<std::string>& kept,
                                       std::vector<Holder>& holders) const {
    if (!inspector_)
        return;
    const auto places = FileSystemFiles::btrfsPlaces(kept, MountTable::read());
    if (places.empty())
        return;
    const int32_t own = static_cast<int32_t>(::getpid());
    for (auto& record : inspector_->filesOnFileSystems(places)) {
        if (record.pid == own)
            continue;
        auto holder = std::find_if(holders.begin(), holders.end(),
                                   [&](const Holder& h) { return h.id() == record.pid; });
        if (holder == holders.end()) {
            auto details = inspector_->details(record.pid);
            if (!details)
                continue;
            LsofProcess process(record.pid, record.command, record.uid, record.ppid);
            holders.push_back(Holder{std::move(process), std::move(*details), false});
            holder = std::prev(holders.end());
        }
        auto& files = holder->process.files;
        for (auto& file : record.files)
            if (std::none_of(files.begin(), files.end(), [&](const OpenFile& f) {
                    return f.fd == file.fd && f.path == file.path;
                }))
                files.push_back(std::move(file));
    }
}

HolderScanner::HolderScanner(std::shared_ptr<const ProcessInspecting> inspector, RootScan rootScan)
    : lsofTimeoutSeconds(timeLimit()), rootScan(std::move(rootScan)),
      inspector_(std::move(inspector)) {}

HolderScanner::Result HolderScanner::scan(const std::vector<std::string>& mountPaths,
                                          std::optional<int32_t> dissenter) const {
    std::vector<std::string> kept;
    for (const auto& path : mountPaths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0)
            kept.push_back(path);
    }
    if (kept.empty())
        return {merge({}, dissenter), false, std::nullopt};

    // Whichever lsof answers, root's or the user's, takes a while: what comes after it is
    // prepared meanwhile.
    Meanwhile meanwhile([this] {
        if (inspector_)
            inspector_->prepare();
        if (whileLsofRuns)
            whileLsofRuns();
    });

    if (rootScan) {
        // An empty text is an answer: root saw nothing holding the drive.
        // The helper has added what lsof misses on btrfs, of every user's processes.
        if (const auto text = rootScan(kept))
            return {merge(LsofParser::parse(*text), dissenter), true, std::nullopt};
    }

    // The facts of each holder are read as soon as lsof names it. What a run cut short saw still
    // counts, but only the lines it finished.
    HolderCollector collector(inspector_, static_cast<int32_t>(::getpid()));
    const auto run = Subprocess::runStreaming(
        lsofPath, LsofRun::arguments(kept), lsofTimeoutSeconds,
        [&collector](std::string_view bytes) { collector.feed(bytes); }, LsofRun::environment());
    auto incomplete = LsofRun::incomplete(run);
    Result result{collector.finish(!incomplete, dissenter), false, std::move(incomplete)};
    addFilesLsofMissed(kept, result.holders);
    return result;
}

std::vector<Holder> HolderScanner::scan(const std::string& mountPath,
                                        std::optional<int32_t> dissenter) const {
    return scan(std::vector<std::string>{mountPath}, dissenter).holders;
}

std::vector<Holder> HolderScanner::merge(const std::vector<LsofProcess>& records,
                                         std::optional<int32_t> dissenter) const {
    HolderCollector collector(inspector_, static_cast<int32_t>(::getpid()));
    collector.add(records);
    return collector.finish(true, dissenter);
}

} // namespace quorvel
