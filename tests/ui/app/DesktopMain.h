#pragma once

#include "tests/ui/app/XServer.h"

#include <string>

namespace quorvel::test {

// The X server with a tray host that the QApplication of this test program runs on; null (and
// the reason in desktopMissing) when none could be started.
extern XServer* desktop;
extern std::string desktopMissing;

} // namespace quorvel::test

#define QUORVEL_REQUIRE_DESKTOP()                                                                  \
    do {                                                                                           \
        if (!::quorvel::test::desktop)                                                             \
            GTEST_SKIP() << "no X server with a tray: " << ::quorvel::test::desktopMissing;        \
    } while (0)
