#include "App/Model/QtMainExecutor.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

namespace quorvel {

QtMainExecutor::QtMainExecutor()
    : context_(new QObject), alive_(std::make_shared<std::atomic<bool>>(true)) {}

QtMainExecutor::~QtMainExecutor() {
    // Jobs still queued must not run: they may point at what their poster has freed by now.
    alive_->store(false);
    if (context_->thread() == QThread::currentThread())
        delete context_;
    else
        context_->deleteLater();
}

void QtMainExecutor::post(std::function<void()> job) {
    QMetaObject::invokeMethod(
        context_,
        [alive = alive_, job = std::move(job)] {
            if (alive->load())
                job();
        },
        Qt::QueuedConnection);
}

void QtMainExecutor::postAfter(std::chrono::milliseconds delay, std::function<void()> job) {
    // The timer has to start on the context's thread.
    QObject* context = context_;
    QMetaObject::invokeMethod(
        context,
        [context, delay, alive = alive_, job = std::move(job)]() mutable {
            QTimer::singleShot(delay, context, [alive, job = std::move(job)] {
                if (alive->load())
                    job();
            });
        },
        Qt::QueuedConnection);
}

} // namespace quorvel
