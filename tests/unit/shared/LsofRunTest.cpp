/*
 * Tests how a finished lsof run is judged and which environment lsof is started with.
 * LsofRun::incomplete turns a Subprocess::Result into a reason the look is incomplete, or nullopt
 * when the run finished. LsofRun::environment builds the child's variables from this process's
 * own.
 */
#include "Shared/LsofRun.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace quorvel;

TEST(LsofRun, OnlyARunToItsEndIsACompleteLook) {
    struct Case {
        int32_t status;
        bool signaled, timedOut;
        std::string stderr;
        std::optional<std::string> why;
    };
    // Exit 1 with blank stderr means no holders and counts as complete. Exit 1 with text is a
    // failure that quotes only the first stderr line. A timeout is reported even with status 0, a
    // signal reports its number, and status -1 means lsof never started.
    for (const auto& c : std::vector<Case>{
             {0, false, false, "", std::nullopt},
             {0, false, false, "lsof: WARNING: can't stat() fuse\n", std::nullopt},
             {1, false, false, "", std::nullopt}, // a path without holders
             {1, false, false, " \n", std::nullopt},
             {1, false, false, "lsof: status error on /media/x: No such file\nmore\n",
              "lsof failed with status 1: lsof: status error on /media/x: No such file"},
             {2, false, false, "", "lsof failed with status 2"},
             {15, false, true, "", "lsof ran out of time"},
             {0, false, true, "", "lsof ran out of time"}, // it ended just after the limit
             {9, true, false, "", "lsof was ended by signal 9"},
             {-1, false, false, "/usr/bin/lsof: No such file or directory",
              "lsof could not be started"},
         }) {
        // The result is filled in by hand, so no lsof is actually run.
        Subprocess::Result run;
        run.status = c.status;
        run.signaled = c.signaled;
        run.timedOut = c.timedOut;
        run.stderr = c.stderr;
        EXPECT_EQ(LsofRun::incomplete(run), c.why) << c.status << " " << c.stderr;
    }
}

// lsof gets a UTF-8 character type whatever this process has; nothing else of the environment
// changes.
TEST(LsofRun, EnvironmentHasAUtf8CharacterType) {
    ::setenv("LC_ALL", "C", 1);
    ::setenv("LC_CTYPE", "POSIX", 1);
    ::setenv("QUORVEL_LSOF_ENV_TEST", "kept", 1);
    // LC_ALL would override LC_CTYPE, so it must be absent, and LC_CTYPE must appear once, set to
    // C.UTF-8. The variables are removed afterwards so they cannot leak into other tests.
    const auto env = LsofRun::environment();
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_CTYPE");
    ::unsetenv("QUORVEL_LSOF_ENV_TEST");
    const auto count = [&](const std::string& prefix) {
        return std::count_if(env.begin(), env.end(),
                             [&](const std::string& e) { return e.starts_with(prefix); });
    };
    EXPECT_EQ(count("LC_ALL="), 0);
    EXPECT_EQ(count("LC_CTYPE="), 1);
    EXPECT_NE(std::find(env.begin(), env.end(), "LC_CTYPE=C.UTF-8"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "QUORVEL_LSOF_ENV_TEST=kept"), env.end());
}
