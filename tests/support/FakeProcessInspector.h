#pragma once

#include "Platform/ProcessInspecting.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel {

// Map-backed process facts for unit tests. Thread-safe, so it can stand in where the real
// inspector is called from worker threads.
class FakeProcessInspector : public ProcessInspecting {
public:
    FakeProcessInspector() = default;
    explicit FakeProcessInspector(const std::vector<ProcessDetails>& processes) {
        for (const auto& p : processes)
            set(p);
    }

    void set(const ProcessDetails& process) {
        std::lock_guard lock(mutex_);
        processes_[process.pid] = process;
    }
    void remove(int32_t pid) {
        std::lock_guard lock(mutex_);
        processes_.erase(pid);
    }
    // The process ended but is not reaped: still listed, no longer alive.
    void setExited(int32_t pid) {
        std::lock_guard lock(mutex_);
        exited_.insert(pid);
    }

    // Where a file of a process leads, as its /proc link would say.
    void setFileTarget(int32_t pid, const std::string& fd, const std::string& target) {
        std::lock_guard lock(mutex_);
        targets_[{pid, fd}] = target;
    }

    std::optional<std::string> fileTarget(int32_t pid, std::string_view fd) const override {
        std::lock_guard lock(mutex_);
        const auto it = targets_.find({pid, std::string(fd)});
        if (it == targets_.end())
            return std::nullopt;
        return it->second;
    }

    std::optional<ProcessDetails> details(int32_t pid) const override {
        std::lock_guard lock(mutex_);
        ++calls_;
        auto it = processes_.find(pid);
        if (it == processes_.end())
            return std::nullopt;
        return it->second;
    }

    std::optional<ProcessFacts::Stat> stat(int32_t pid) const override {
        std::lock_guard lock(mutex_);
        auto it = processes_.find(pid);
        if (it == processes_.end())
            return std::nullopt;
        ProcessFacts::Stat out;
        out.comm = it->second.name;
        out.state = exited_.count(pid) ? 'Z' : 'S';
        out.ppid = it->second.ppid;
        out.startTicks = it->second.startTicks;
        return out;
    }

    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::map<int32_t, ProcessDetails> processes_;
    std::set<int32_t> exited_;
    std::map<std::pair<int32_t, std::string>, std::string> targets_;
    mutable int calls_ = 0;
};

} // namespace quorvel
