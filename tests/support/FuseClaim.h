#pragma once

// A FUSE mount that names a block device as its source, as any FUSE program may: made through
// /dev/fuse with no program behind it. The connection is cut at once, so whatever looks at the
// mount gets an error instead of waiting for an answer. The destructor unmounts it and removes
// the folder.

#include <memory>
#include <string>
#include <sys/types.h>

namespace quorvel::test {

class FuseClaim {
public:
    // nullptr (and the reason in *why) when the mount cannot be made. `owner`: the user the
    // mount is made for, as a FUSE program run by that user would have it (root otherwise).
    static std::unique_ptr<FuseClaim> mount(const std::string& source,
                                            const std::string& mountPoint,
                                            std::string* why = nullptr, uid_t owner = 0);
    ~FuseClaim();
    FuseClaim(const FuseClaim&) = delete;
    FuseClaim& operator=(const FuseClaim&) = delete;

    const std::string& mountPoint() const { return mountPoint_; }
    static constexpr const char* fsType = "fuse.quorvel-test";

private:
    FuseClaim() = default;
    std::string mountPoint_;
    bool mounted_ = false;
};

} // namespace quorvel::test
