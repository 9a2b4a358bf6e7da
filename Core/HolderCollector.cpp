#include "Core/HolderCollector.h"

#include "Shared/FileSystemFiles.h"
#include "Shared/LsofParser.h"
#include "Shared/Utf8.h"

#include <algorithm>
#include <thread>
#include <unordered_set>

namespace quorvel {

HolderCollector::HolderCollector(std::shared_ptr<const ProcessInspecting> inspector, int32_t ownPid)
    : inspector_(std::move(inspector)), ownPid_(ownPid) {}

HolderCollector::~HolderCollector() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        next_ = queue_.size(); // nothing more to read
    }
    wake_.notify_all();
    joinWorkers();
}

void HolderCollector::joinWorkers() {
    // With closing_ set no reader is started any more: the ones taken here are all there are.
    std::vector<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers)
        worker.join();
}

size_t HolderCollector::workersFor(size_t backlog) {
    // Asked once: the C library may read a file in /sys for it. lsof and the child it forks are
    // still at work while the first facts are read: two cores are left to them.
    static const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    static const size_t room = cores > 3 ? cores - 2 : 1;
    return std::min({room, maxWorkers, backlog / minProcessesPerWorker});
}

void HolderCollector::feed(std::string_view bytes) {
    buffer_.append(bytes);
    parseLines();
    handOver();
    // Only the record being read and an unfinished line stay buffered.
    const size_t keepFrom = inRecord_ ? recordStart_ : lineStart_;
    if (keepFrom > 0) {
        buffer_.erase(0, keepFrom);
        lineStart_ -= keepFrom;
        recordStart_ = 0;
    }
}

void HolderCollector::parseLines() {
    for (;;) {
        const size_t lf = buffer_.find('\n', lineStart_);
        if (lf == std::string::npos)
            return;
        const std::string_view line(buffer_.data() + lineStart_, lf - lineStart_);
        if (!line.empty() && line[0] == 'p') {
            // A "p" line always ends the record before it, so that record is whole now.
            if (inRecord_)
                parseRecordText(
                    std::string_view(buffer_.data() + recordStart_, lineStart_ - recordStart_));
            recordStart_ = lineStart_;
            inRecord_ = true;
            if (const auto pid = LsofParser::pidOf(line))
                noticePid(*pid);
        }
        lineStart_ = lf + 1;
    }
}

void HolderCollector::parseRecordText(std::string_view text) {
    // Records start on line boundaries, and a line feed never belongs to a multi-byte sequence,
    // so repairing record by record gives the same text as repairing the whole output.
    const auto check = [this](int32_t pid, std::string_view fd, std::string_view printed) {
        return trueName(pid, fd, printed);
    };
    for (auto& record : LsofParser::parse(repairUtf8(text), check))
        records_.push_back(std::move(record));
}

std::optional<std::string> HolderCollector::trueName(int32_t pid, std::string_view fd,
                                                     std::string_view printed) const {
    return FileSystemFiles::trueName(printed,
                                     inspector_ ? inspector_->fileTarget(pid, fd) : std::nullopt);
}

void HolderCollector::add(const std::vector<LsofProcess>& records) {
    for (const auto& record : records) {
        noticePid(record.pid);
        records_.push_back(record);
    }
    handOver();
}

void HolderCollector::noticePid(int32_t pid) {
    if (pid == ownPid_ || byPid_.contains(pid))
        return;
    auto slot = std::make_unique<Facts>();
    slot->pid = pid;
    Facts* facts = slot.get();
    facts_.push_back(std::move(slot));
    byPid_.emplace(pid, facts);
    if (inspector_)
        fresh_.push_back(facts);
}

void HolderCollector::handOver() {
    if (fresh_.empty())
        return;
    // The pids of one piece of output go to the readers together: one lock, one wake-up. Only
    // the first reader is started here; each reader starts the next while the backlog asks for
    // more, so this thread goes back to the output at once.
    {
        std::lock_guard lock(mutex_);
        queue_.insert(queue_.end(), fresh_.begin(), fresh_.end());
        if (workers_.empty() && workersFor(queue_.size() - next_) > 0)
            startWorker();
    }
    fresh_.clear();
    wake_.notify_all();
}

void HolderCollector::startWorkers(size_t count) {
    std::lock_guard lock(mutex_);
    while (workers_.size() < std::min(count, maxWorkers) && startWorker()) {
    }
}

bool HolderCollector::startWorker() {
    if (!inspector_ || closing_ || noMoreThreads_)
        return false;
    // Room first: a started worker that could not be kept would be joined here, under the lock
    // it waits for.
    workers_.reserve(workers_.size() + 1);
    auto started = Worker::start([this] { work(); });
    if (!started) {
        // No more threads to be had: the ones running and the finishing thread share the rest.
        noMoreThreads_ = true;
        return false;
    }
    workers_.push_back(std::move(*started));
    return true;
}

void HolderCollector::work() {
    for (;;) {
        Facts* job = nullptr;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return next_ < queue_.size() || closing_; });
            if (next_ >= queue_.size())
                return;
            job = queue_[next_++];
            if (workers_.size() < workersFor(queue_.size() - next_))
                startWorker();
        }
        job->details = inspector_->details(job->pid);
    }
}

std::optional<ProcessDetails> HolderCollector::detailsOf(int32_t pid) const {
    return inspector_ ? inspector_->details(pid) : std::nullopt;
}

std::vector<Holder> HolderCollector::finish(bool whole, std::optional<int32_t> dissenter) {
    if (whole && lineStart_ < buffer_.size()) {
        buffer_.push_back('\n');
        parseLines();
    }
    // Without a whole output an unterminated last line may be a path cut in the middle.
    buffer_.resize(lineStart_);
    if (inRecord_)
        parseRecordText(std::string_view(buffer_).substr(recordStart_));
    handOver();
    buffer_.clear();
    lineStart_ = recordStart_ = 0;
    inRecord_ = false;

    // This thread reads what no worker has taken yet, then waits for the workers.
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    if (inspector_) {
        for (;;) {
            Facts* job = nullptr;
            {
                std::lock_guard lock(mutex_);
                if (next_ >= queue_.size())
                    break;
                job = queue_[next_++];
            }
            job->details = inspector_->details(job->pid);
        }
    }
    joinWorkers();

    std::vector<Holder> holders;
    holders.reserve(facts_.size() + 1);
    std::unordered_set<int32_t> used;
    for (auto& record : records_) {
        if (record.pid == ownPid_ || !used.insert(record.pid).second)
            continue;
        std::optional<ProcessDetails> details;
        if (const auto found = byPid_.find(record.pid); found != byPid_.end())
            details = std::move(found->second->details);
        else
            details = detailsOf(record.pid);
        if (!details) {
            // The process is gone: keep what lsof told about it.
            ProcessDetails fallback;
            fallback.pid = record.pid;
            fallback.name = record.command;
            fallback.ppid = record.ppid.value_or(1);
            fallback.uid = record.uid.value_or(0);
            details = std::move(fallback);
        }
        holders.push_back(Holder{std::move(record), std::move(*details), false});
    }
    records_.clear();
    if (dissenter && *dissenter > 0 && !used.contains(*dissenter)) {
        if (auto details = detailsOf(*dissenter)) {
            LsofProcess process(*dissenter, details->name, details->uid, details->ppid);
            holders.push_back(Holder{std::move(process), std::move(*details), true});
        }
    }
    return holders;
}

} // namespace quorvel
