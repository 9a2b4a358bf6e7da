#pragma once

#include "Shared/FileSystemFiles.h"
#include "Shared/Holder.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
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

    // Whether the process has ended and only waits for its parent to reap it (a zombie): it has
    // closed all its files and takes no more signals. An inspector that cannot tell says false.
    virtual bool hasExited(int32_t /*pid*/) const { return false; }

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
