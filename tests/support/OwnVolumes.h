#pragma once

#include "Platform/DiskSession.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

// The machine's volumes narrowed to one test's own drives (mounts under one of `prefixes`), so
// that Eject All never touches a drive plugged in or made by another test.
class OwnVolumes final : public VolumeEnumerator {
public:
    OwnVolumes(std::shared_ptr<const DiskSession> session, std::string prefix)
        : OwnVolumes(std::move(session), std::vector<std::string>{std::move(prefix)}) {}
    OwnVolumes(std::shared_ptr<const DiskSession> session, std::vector<std::string> prefixes)
        : session_(std::move(session)), prefixes_(std::move(prefixes)) {}
    std::vector<std::string> mountedVolumePaths() const override {
        auto paths = session_->mountedVolumePaths();
        std::erase_if(paths, [&](const std::string& p) {
            return std::none_of(prefixes_.begin(), prefixes_.end(),
                                [&](const std::string& prefix) { return p.starts_with(prefix); });
        });
        return paths;
    }
    std::optional<VolumeResources> resources(const std::string& mountPath) const override {
        return session_->resources(mountPath);
    }
    RemovableMount::User user() const override { return session_->user(); }

private:
    std::shared_ptr<const DiskSession> session_;
    std::vector<std::string> prefixes_;
};

} // namespace quorvel::test
