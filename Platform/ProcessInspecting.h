#pragma once

#include "Shared/FileSystemFiles.h"
#include "Shared/Holder.h"
#include "Shared/ProcessFacts.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Live facts of processes. Everything that needs them takes this interface, so tests can hand in
// a fake instead of the kernel.
class ProcessInspecting {
public:
    virtual ~ProcessInspecting() = default;

    // The facts of the process with this id, or none when it does not exist (any more).
    virtual std::optional<ProcessDetails> details(int32_t pid) const = 0;

    // Gets ready for many details() calls to come: reads now what they all share. Blocking; the
    // scan calls it while lsof runs. Nothing to do by default.
    virtual void prepare() const {}

    // What processes hold on these file systems that lsof misses there (FileSystemFiles::find),
    // from one look at all processes. Nothing by default.
    virtual std::vector<LsofProcess>
    filesOnFileSystems(const std::vector<FileSystemPlaces>& /*places*/) const {
        return {};
    }

    // Where a file of a process leads, as the system names it: `fd` is lsof's descriptor field, a
    // number, "cwd", "rtd" or "txt". None when it cannot be read (or by default).
    virtual std::optional<std::string> fileTarget(int32_t /*pid*/, std::string_view /*fd*/) const {
        return std::nullopt;
    }

    // The kernel's stat line of a process: its start ticks, and its state ('Z' or 'X' once it has
    // ended and only waits for its parent to reap it). A cheap look, none when it is gone. By
    // default built from details(), never ended.
    virtual std::optional<ProcessFacts::Stat> stat(int32_t pid) const {
        const auto facts = details(pid);
        if (!facts)
            return std::nullopt;
        ProcessFacts::Stat out;
        out.comm = facts->name;
        out.state = 'S';
        out.ppid = facts->ppid;
        out.startTicks = facts->startTicks;
        return out;
    }

    // The process and its ancestors, pid 1 and pid 0 never included. Built on parentOf(), so every
    // implementation (fakes too) walks the chain by the same rule: stop below pid 2, at a process
    // that cannot be read, or at a loop in the parent chain.
    std::set<int32_t> ancestry(int32_t pid) const {
        std::set<int32_t> seen;
        int32_t current = pid;
        while (current >= 2) {
            if (!seen.insert(current).second)
                break;
            auto parent = parentOf(current);
            if (!parent)
                break;
            current = *parent;
        }
        return seen;
    }

protected:
    // The parent of a live process. An implementation may answer this more cheaply than details().
    virtual std::optional<int32_t> parentOf(int32_t pid) const {
        auto facts = details(pid);
        return facts ? std::optional<int32_t>(facts->ppid) : std::nullopt;
    }
};

} // namespace quorvel
