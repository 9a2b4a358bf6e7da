#pragma once

#include <utility>

namespace quorvel {

// The one owner of a file descriptor: it closes what it holds when it goes, so no path out of a
// function (an early return, an exception) leaks one. Move-only; -1 is "none".
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes what it holds and takes `fd` instead.
    void reset(int fd = -1) noexcept;
    // Closes now, for callers that must know: 0, or the errno of close(2) (a file system that
    // writes back on close reports its write error here). The descriptor is gone either way.
    int close() noexcept;

private:
    int fd_ = -1;
};

} // namespace quorvel
