#pragma once

#include "Platform/DiskSession.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

// The machine's volumes narrowed to one test's own drives (mounts under `prefix`), so that Eject
// All never touches a drive plugged in or made by another test.
class OwnVolumes final : public VolumeEnumerator {
public:
    OwnVolumes(std::shared_ptr<const DiskSession> session, std::string prefix)
        : session_(std::move(session)), prefix_(std::move(prefix)) {}
    std::vector<std::string> mountedVolumePaths() const override {
        auto paths = session_->mountedVolumePaths();
        std::erase_if(paths, [&](const std::string& p) { return p.rfind(prefix_, 0) != 0; });
        return paths;
    }
    std::optional<VolumeResources> resources(const std::string& mountPath) const override {
        return session_->resources(mountPath);
    }
    RemovableMount::User user() const override { return session_->user(); }

private:
    std::shared_ptr<const DiskSession> session_;
    std::string prefix_;
};

} // namespace quorvel::test
