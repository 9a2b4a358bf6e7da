#include "Shared/UniqueFd.h"

#include <cerrno>
#include <unistd.h>

namespace quorvel {

void UniqueFd::reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd)
        ::close(old); // EINTR too: Linux has released the descriptor, a retry could close another
}

int UniqueFd::close() noexcept {
    const int old = std::exchange(fd_, -1);
    if (old < 0)
        return 0;
    return ::close(old) == 0 || errno == EINTR ? 0 : errno;
}

} // namespace quorvel
