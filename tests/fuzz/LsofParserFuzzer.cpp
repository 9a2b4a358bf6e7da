#include "Shared/LsofParser.h"

#include <cstdlib>

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& p : LsofParser::parse(text)) {
        for (const auto& f : p.files)
            if (f.path.empty())
                std::abort(); // a file without a path must have been dropped
        // The derived lists partition the files that are not presence-only.
        size_t presence = 0;
        for (const auto& f : p.files)
            presence += f.isPresenceOnly();
        if (p.writeFiles().size() + p.readFiles().size() + presence != p.files.size())
            std::abort();
    }
    // The input as one printed name: each of its readings is a name it can mean.
    const auto readings = LsofParser::readings(text, 8);
    if (readings.empty())
        std::abort();
    for (const auto& reading : readings)
        if (!LsofParser::canMean(text, reading))
            std::abort();
    return 0;
}
