/*
 * Fuzzes the holder catalog decoder: every input must yield exactly one of a catalog or an error
 * reason, and a decoded catalog is then asked for a sample process's row.
 */
#include "Core/HolderCatalog.h"

#include <cstdlib>

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = HolderCatalog::fromData(text);
    if (decoded.catalog.has_value() == !decoded.error.empty())
        std::abort(); // exactly one of catalog and reason
    if (decoded.catalog) {
        ProcessDetails d;
        d.name = "bash";
        d.path = "/usr/bin/bash";
        d.appName = "Files";
        (void)decoded.catalog->namedRow(d);
    }
    return 0;
}
