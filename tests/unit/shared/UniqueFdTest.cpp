/*
 * Checks that UniqueFd keeps exactly one owner per descriptor: moves empty the source, the last
 * holder closes it, reset closes the old one, and release gives it back still open.
 */
#include "Shared/UniqueFd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace quorvel {
namespace {

// F_GETFD fails on a closed descriptor, so this checks openness without changing anything.
bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

int openNull() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFd, ClosesWhatItHoldsExactlyOnceWhereverItGoes) {
    int fd = openNull();
    {
        UniqueFd first(fd);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), fd);
        UniqueFd third;
        third = std::move(second);
        EXPECT_TRUE(isOpen(fd));
    }
    EXPECT_FALSE(isOpen(fd));

    fd = openNull();
    UniqueFd held(fd);
    const int other = openNull();
    held.reset(other);
    EXPECT_FALSE(isOpen(fd));
    EXPECT_TRUE(isOpen(other));
    EXPECT_EQ(held.close(), 0);
    EXPECT_FALSE(isOpen(other));
    EXPECT_EQ(held.close(), 0) << "closing nothing is no error";
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOverOpen) {
    const int fd = openNull();
    {
        UniqueFd held(fd);
        EXPECT_EQ(held.release(), fd);
        EXPECT_EQ(held.get(), -1);
    }
    EXPECT_TRUE(isOpen(fd));
    { const UniqueFd again(fd); }
    EXPECT_FALSE(isOpen(fd));
}

} // namespace
} // namespace quorvel
