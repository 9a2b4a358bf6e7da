// GoogleTest entry for the tray tests: one X server with a tray host (and, where the program is
// built with QUORVEL_TEST_WINDOW_MANAGER, a window manager) for the whole run, and a
// QApplication on it. Without Xvfb the tests that need it skip.
#include "tests/ui/app/DesktopMain.h"

#include "App/UI/Look.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <cstring>
#include <gtest/gtest.h>

namespace quorvel::test {

XServer* desktop = nullptr;
std::string desktopMissing;

} // namespace quorvel::test

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    std::unique_ptr<quorvel::test::XServer> server;
    if (!listing)
#ifdef QUORVEL_TEST_WINDOW_MANAGER
        server = quorvel::test::XServer::start(true, &quorvel::test::desktopMissing, true);
#else
        server = quorvel::test::XServer::start(true, &quorvel::test::desktopMissing);
#endif
    if (server) {
        qputenv("DISPLAY", server->display().c_str());
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    quorvel::test::desktop = server.get();
    // The app's settings (read through one shared instance) in a folder of this run.
    quorvel::test::TempDir config;
    qputenv("XDG_CONFIG_HOME", config.path().c_str());
    int code = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        quorvel::ui::Look::setAppearance(quorvel::ui::Appearance::light);
        testing::InitGoogleTest(&argc, argv);
        code = RUN_ALL_TESTS();
    }
    return code;
}
