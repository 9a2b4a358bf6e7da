#include "Shared/RemovableMount.h"

#include "Core/DiskNames.h"
#include "Core/Text.h"
#include "Shared/HelperPolicy.h"

#include <filesystem>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace quorvel::RemovableMount {

namespace {

bool exists(const std::string& path) {
    std::error_code error;
    return fs::exists(path, error);
}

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

std::optional<std::string> blockDevice(const MountEntry& entry, const std::string& sysfsRoot,
                                       const std::string& devRoot) {
    const auto sysBlock = [&](const std::string& name) {
        return sysfsRoot + "/class/block/" + name;
    };
    if (entry.major != 0) {
        std::error_code error;
        const auto target =
            fs::read_symlink(sysfsRoot + "/dev/block/" + std::to_string(entry.major) + ":" +
                                 std::to_string(entry.minor),
                             error);
        if (!error) {
            const auto name = target.filename().string();
            if (isKernelName(name) && exists(sysBlock(name)))
                return name;
        }
    }
    // Some file systems (btrfs) report an anonymous device number: go by the source instead. The
    // kernel names it by its /dev path; the node itself is looked up under devRoot. tmpfs and the
    // like name no device at all.
    const std::string devPrefix = "/dev/";
    if (entry.source.compare(0, devPrefix.size(), devPrefix) != 0)
        return std::nullopt;
    const std::string relative = entry.source.substr(devPrefix.size());
    std::string name = fs::path(relative).filename().string();
    std::error_code error;
    const auto resolved = fs::canonical(devRoot + "/" + relative, error);
    if (!error)
        name = resolved.filename().string();
    if (isKernelName(name) && exists(sysBlock(name)))
        return name;
    // /dev/mapper/<name>: the device-mapper device whose dm/name it is.
    const std::string mapperPrefix = "mapper/";
    if (relative.compare(0, mapperPrefix.size(), mapperPrefix) == 0) {
        const auto mapped = relative.substr(mapperPrefix.size());
        for (const auto& item : fs::directory_iterator(sysfsRoot + "/class/block", error)) {
            const auto candidate = item.path().filename().string();
            const auto dmName = readFile(sysBlock(candidate) + "/dm/name");
            if (dmName && trimmed(*dmName) == mapped)
                return candidate;
        }
    }
    return std::nullopt;
}

bool isBlockBacked(const MountEntry& entry) {
    return entry.major != 0 || entry.source.rfind("/dev/", 0) == 0;
}

bool accepts(std::string_view mountPath, bool blockBacked) {
    return blockBacked && HelperPolicy::isPlausibleMountPath(mountPath);
}

} // namespace quorvel::RemovableMount
