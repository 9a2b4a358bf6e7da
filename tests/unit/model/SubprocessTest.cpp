/*
 * runBlocking must report exit 3, stdout and stderr combined as "ab", and no timeout.
 */
#include "Core/Subprocess.h"

#include <gtest/gtest.h>

using namespace quorvel;

TEST(Subprocess, ExitCodeAndOutput) {
    const auto r = Subprocess::runBlocking("/bin/sh", {"-c", "printf a; printf b >&2; exit 3"}, 5);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.combined(), "ab");
    EXPECT_FALSE(r.timedOut);
}
