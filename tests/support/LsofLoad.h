#pragma once

#include "tests/support/TestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace quorvel::test {

// Processes that hold many descriptors of /dev/null, far from any drive. Every lsof on the
// machine has to look at each of them, so any scan becomes slow for real (a second or more
// here), as a local user can make it on purpose. Ended by the destructors.
inline std::vector<std::unique_ptr<HeldProcess>> lsofLoad(int processes = 4,
                                                          int descriptors = 19000) {
    std::vector<std::unique_ptr<HeldProcess>> load;
    for (int i = 0; i < processes; ++i)
        if (auto held = HeldProcess::holder(
                {"--read-many", std::to_string(descriptors), "/dev/null", "--name", "qt-fd-load"}))
            load.push_back(std::move(held));
    return load;
}

} // namespace quorvel::test
