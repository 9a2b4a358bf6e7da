#include "Shared/LsofRun.h"

#include <gtest/gtest.h>

using namespace quorvel;

TEST(LsofRun, OnlyARunToItsEndIsACompleteLook) {
    struct Case {
        int32_t status;
        bool signaled, timedOut;
        std::string stderr;
        std::optional<std::string> why;
    };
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
        Subprocess::Result run;
        run.status = c.status;
        run.signaled = c.signaled;
        run.timedOut = c.timedOut;
        run.stderr = c.stderr;
        EXPECT_EQ(LsofRun::incomplete(run), c.why) << c.status << " " << c.stderr;
    }
}
