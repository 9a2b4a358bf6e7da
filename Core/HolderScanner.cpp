#include "Core/HolderScanner.h"

#include "Core/HolderCollector.h"
#include "Shared/FileSystemFiles.h"
#include "Shared/MountTable.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {

namespace {

// lsof writes all its output at its end: a pipe this large lets it finish while the facts of the
// first holders are read.
constexpr size_t lsofPipeBytes = 1 << 20;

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

void HolderScanner::addFilesLsofMissed(const std::vector<FileSystemPlaces>& places,
                                       std::vector<Holder>& holders) const {
    if (!inspector_ || places.empty())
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

HolderScanner::Begun::~Begun() {
    lsof_.reset();
    join();
}

void HolderScanner::Begun::join() {
    meanwhile_.join();
}

HolderScanner::Begun HolderScanner::begin(const std::vector<std::string>& mountPaths) const {
    Begun begun;
    begun.asked_ = mountPaths;
    for (const auto& path : mountPaths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0)
            begun.kept_.push_back(path);
    }
    if (begun.kept_.empty())
        return begun;

    // The root scan, when there is one, is asked first: lsof as the user runs only without its
    // answer.
    if (rootScan)
        begun.rootText_ = rootScan(begun.kept_);
    if (!begun.rootText_) {
        begun.lsof_ = Subprocess::Child::start(lsofPath, LsofRun::arguments(begun.kept_),
                                               LsofRun::environment(), lsofPipeBytes,
                                               LsofRun::descriptorLimit);
        begun.collector_ =
            std::make_unique<HolderCollector>(inspector_, static_cast<int32_t>(::getpid()));
    }

    // Whichever lsof answers, root's or the user's, takes a while: what comes after it is
    // prepared meanwhile.
    // A collector is made only for an lsof that runs.
    const auto prepare = [inspector = inspector_, whileLsofRuns = whileLsofRuns, kept = begun.kept_,
                          btrfs = begun.btrfs_, collector = begun.collector_.get()] {
        // The fact readers first: starting a thread can take longer than reading the facts of a
        // dozen holders, and none should have to start once lsof answers.
        if (collector)
            collector->startWorkers(HolderCollector::workersFor(SIZE_MAX));
        if (inspector)
            inspector->prepare();
        if (whileLsofRuns)
            whileLsofRuns();
        if (inspector && collector)
            *btrfs = FileSystemFiles::btrfsPlaces(kept, MountTable::read());
    };
    if (auto started = Worker::start(prepare))
        begun.meanwhile_ = std::move(*started);
    else
        prepare(); // no thread to be had: done before the wait instead
    return begun;
}

HolderScanner::Result HolderScanner::finish(Begun begun, std::optional<int32_t> dissenter) const {
    if (begun.kept_.empty())
        return {merge({}, dissenter), false, std::nullopt};

    // An empty text is an answer: root saw nothing holding the drive.
    // The helper has added what lsof misses on btrfs, of every user's processes.
    if (begun.rootText_) {
        begun.join();
        HolderCollector collector(inspector_, static_cast<int32_t>(::getpid()));
        collector.feed(*begun.rootText_);
        return {collector.finish(true, dissenter), true, std::nullopt};
    }

    // The facts of each holder are read as soon as lsof names it. What a run cut short saw still
    // counts, but only the lines it finished.
    HolderCollector& collector = *begun.collector_;
    const auto run =
        begun.lsof_->finish(lsofTimeoutSeconds, Subprocess::noLimit,
                            [&collector](std::string_view bytes) { collector.feed(bytes); });
    auto incomplete = LsofRun::incomplete(run);
    Result result{collector.finish(!incomplete, dissenter), false, std::move(incomplete)};
    begun.join();
    addFilesLsofMissed(*begun.btrfs_, result.holders);
    return result;
}

HolderScanner::Result HolderScanner::scan(const std::vector<std::string>& mountPaths,
                                          std::optional<int32_t> dissenter) const {
    return finish(begin(mountPaths), dissenter);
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
