/*
 * Starts the window app. It first checks that a display can be reached, then builds the
 * QApplication and lets ReopenChannel decide whether this process is the first instance or hands
 * over to one already running. Only the first instance goes on to set the icon and appearance,
 * build the scene and connect the channel's reopened signal to the delegate's reopen handler. The
 * launch handler is queued so that it runs once the event loop has started.
 */
#include "App/UI/AppLauncher.h"

#include "App/Desktop/ReopenChannel.h"
#include "App/UI/Look.h"
#include "App/UI/QuorvelApp.h"

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <xcb/xcb.h>

namespace quorvel::ui {

bool AppLauncher::hasDisplay() {
    if (const char* platform = std::getenv("QT_QPA_PLATFORM"); platform && *platform)
        return true;
    // An X display counts only if a connection to it opens without error; the connection is closed
    // at once because it was only a probe.
    if (const char* display = std::getenv("DISPLAY"); display && *display) {
        xcb_connection_t* connection = xcb_connect(display, nullptr);
        const bool ok = !xcb_connection_has_error(connection);
        xcb_disconnect(connection);
        if (ok)
            return true;
    }
    // Otherwise a named Wayland display is taken as enough, without probing it.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return wayland && *wayland;
}

int AppLauncher::run(int argc, char** argv) {
    // Without a display Qt would abort; say what to do instead.
    if (!hasDisplay()) {
        std::fprintf(stderr,
                     "Quorvel: no display to show the app on (DISPLAY is not set or does not "
                     "answer). Start it from a desktop session, or use the command line: "
                     "Quorvel --cli (for example Quorvel --cli list)\n");
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvel"));
    QApplication::setDesktopFileName(QStringLiteral("quorvel"));
    QApplication::setQuitOnLastWindowClosed(false); // a tray app runs with no window open

    // The channel is started before any window exists, so a second start leaves here with 0 once
    // it has handed over, or with 1 and the channel's error, without showing anything.
    ReopenChannel channel;
    switch (channel.start()) {
    case ReopenChannel::Role::handedOver:
        return 0;
    case ReopenChannel::Role::failed:
        std::fprintf(stderr, "Quorvel: %s\n", qPrintable(channel.error()));
        return 1;
    case ReopenChannel::Role::primary:
        break;
    }

    QApplication::setWindowIcon(Look::appIcon());
    // The look's style and light palette until the desktop says it prefers dark.
    Look::setAppearance(Appearance::light);
    Look::followDesktop();
    QuorvelApp scene;
    QObject::connect(&channel, &ReopenChannel::reopened, &scene,
                     [&scene] { scene.delegate().applicationShouldHandleReopen(); });
    // A zero-delay timer runs the launch handler from inside exec, after the scene and the reopen
    // connection are in place.
    QTimer::singleShot(0, &scene, [&scene] { scene.delegate().applicationDidFinishLaunching(); });
    return QApplication::exec();
}

} // namespace quorvel::ui
