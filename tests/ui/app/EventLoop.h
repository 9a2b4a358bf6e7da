#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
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
        QThread::msleep(5);
    }
    return true;
}

// Runs the event loop for `seconds`.
inline void spinFor(double seconds) {
    spinUntil(seconds, [] { return false; });
}

} // namespace quorvel::test
