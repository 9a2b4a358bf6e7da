#pragma once

#include "Core/Holder.h"

#include <cstdint>
#include <optional>
#include <set>

namespace quorvel {

// Live facts of processes. Everything that needs them takes this interface, so tests can hand in
// a fake instead of the kernel.
class ProcessInspecting {
public:
    virtual ~ProcessInspecting() = default;

    // The facts of the process with this id, or none when it does not exist (any more).
    virtual std::optional<ProcessDetails> details(int32_t pid) const = 0;

    // The process and its ancestors, pid 1 and pid 0 never included. Built on details(), so every
    // implementation (fakes too) walks the chain by the same rule: stop below pid 2, at a process
    // that cannot be read, or at a loop in the parent chain.
    std::set<int32_t> ancestry(int32_t pid) const {
        std::set<int32_t> seen;
        int32_t current = pid;
        while (current >= 2) {
            if (!seen.insert(current).second)
                break;
            auto facts = details(current);
            if (!facts)
                break;
            current = facts->ppid;
        }
        return seen;
    }
};

} // namespace quorvel
