#pragma once

// Waiting in tests that run a Qt event loop. Times are in seconds, as in waitFor.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <functional>

namespace quorvel::test {

// Runs the event loop until `condition` holds (true) or `seconds` have passed (false).
inline bool spinUntil(double seconds, const std::function<bool()>& condition) {
    QDeadlineTimer deadline(static_cast<qint64>(seconds * 1000));
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Objects handed to deleteLater go too, as they would in a running event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(2);
    }
    return true;
}

// Runs the event loop for `seconds`, for a test that has to let time pass (a picture, a person's
// pace). A check that something did not happen waits for a sign that it was handled instead.
inline void spinFor(double seconds) {
    spinUntil(seconds, [] { return false; });
}

// Runs the event loop until a timer armed now for `delay` has fired: every timer due before it
// has run by then, however slow the machine.
inline bool spinPast(std::chrono::milliseconds delay, double seconds = 30) {
    bool fired = false;
    QTimer::singleShot(delay, QCoreApplication::instance(), [&fired] { fired = true; });
    return spinUntil(seconds, [&fired] { return fired; });
}

// Runs the jobs posted to the event loop so far, and those they post in turn: what a click, a
// key or a signal started has had its first turn.
inline bool runPosted() {
    for (int round = 0; round < 2; ++round) {
        bool reached = false;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&reached] { reached = true; }, Qt::QueuedConnection);
        if (!spinUntil(30, [&reached] { return reached; }))
            return false;
    }
    return true;
}

} // namespace quorvel::test
