#pragma once

#include "Core/Drive.h"
#include "Core/Volume.h"
#include "Platform/LinuxDiskSession.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <optional>

namespace quorvel::test {

// The drive the program lists for a loop drive made here.
inline std::optional<Drive> listed(const LoopDrive& loop) {
    LinuxDiskSession session;
    for (const auto& drive : Drive::group(Volume::mounted(session))) {
        const auto paths = drive.mountPaths();
        if (std::find(paths.begin(), paths.end(), loop.mountPaths().front()) != paths.end())
            return drive;
    }
    return std::nullopt;
}

} // namespace quorvel::test
