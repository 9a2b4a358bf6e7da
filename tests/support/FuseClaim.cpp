#include "tests/support/FuseClaim.h"

#include "Shared/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/mount.h>
#include <unistd.h>

namespace quorvel::test {

std::unique_ptr<FuseClaim> FuseClaim::mount(const std::string& source,
                                            const std::string& mountPoint, std::string* why,
                                            uid_t owner) {
    const auto fail = [&](const std::string& reason) -> std::unique_ptr<FuseClaim> {
        if (why)
            *why = reason + ": " + std::strerror(errno);
        return nullptr;
    };
    std::unique_ptr<FuseClaim> claim(new FuseClaim);
    std::error_code ec;
    std::filesystem::create_directories(mountPoint, ec);
    claim->mountPoint_ = mountPoint;
    UniqueFd fd(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!fd)
        return fail("/dev/fuse");
    const std::string options = "fd=" + std::to_string(fd.get()) +
                                ",rootmode=40000,user_id=" + std::to_string(owner) +
                                ",group_id=" + std::to_string(owner) + ",allow_other";
    // The source is the FUSE program's to choose; the kernel keeps it as given.
    const int mounted =
        ::mount(source.c_str(), mountPoint.c_str(), fsType, MS_NOSUID | MS_NODEV, options.c_str());
    const int error = errno;
    fd.reset(); // no program answers: every request fails at once from now on
    errno = error;
    if (mounted != 0)
        return fail("mount " + mountPoint);
    claim->mounted_ = true;
    return claim;
}

FuseClaim::~FuseClaim() {
    if (mounted_ && ::umount2(mountPoint_.c_str(), 0) != 0)
        ::umount2(mountPoint_.c_str(), MNT_DETACH); // ours alone; nothing else can hold it
    std::error_code ec;
    std::filesystem::remove(mountPoint_, ec);
}

} // namespace quorvel::test
