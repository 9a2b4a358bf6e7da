#include "Shared/RemovableMount.h"

#include "Shared/HelperPolicy.h"

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quorvel::RemovableMount {

namespace {

std::string currentFolder() {
    std::error_code error;
    const auto here = fs::current_path(error);
    return error ? std::string("/") : here.string();
}

} // namespace

std::string normalized(std::string_view path, std::string_view workingFolder) {
    if (path.empty())
        return {};
    fs::path full(path);
    if (full.is_relative())
        full = fs::path(workingFolder) / full;
    std::string out = full.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

std::string normalized(std::string_view path) {
    return normalized(path, currentFolder());
}

bool isBlockBacked(const MountEntry& entry) {
    return entry.major != 0 || entry.source.rfind("/dev/", 0) == 0;
}

bool accepts(std::string_view mountPath, bool blockBacked) {
    return blockBacked && HelperPolicy::isPlausibleMountPath(mountPath);
}

} // namespace quorvel::RemovableMount
