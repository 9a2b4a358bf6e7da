/*
 * Builds a process from a cwd entry marked 'w' and a modeless regular file, expecting no writes,
 * one read and that cwd.
 */
#include "Core/Holder.h"

#include <gtest/gtest.h>

using namespace quorvel;

TEST(OpenFile, PresenceOnlyIsNeitherReadNorWrite) {
    LsofProcess p(1, "x", 0u, std::nullopt,
                  {OpenFile("cwd", 'w', "DIR", "/media/A"), OpenFile("4", "REG", "/media/A/f")});
    EXPECT_TRUE(p.writeFiles().empty());
    ASSERT_EQ(p.readFiles().size(), 1u);
    EXPECT_EQ(p.cwd(), "/media/A");
}
