#include "App/QtMainExecutor.h"

#include <QMetaObject>
#include <QObject>
#include <QTimer>

namespace quorvel {

QtMainExecutor::QtMainExecutor() : context_(new QObject) {}

QtMainExecutor::~QtMainExecutor() {
    // Pending jobs die with the context; deleteLater keeps this safe from any thread.
    context_->deleteLater();
}

void QtMainExecutor::post(std::function<void()> job) {
    QMetaObject::invokeMethod(context_, std::move(job), Qt::QueuedConnection);
}

void QtMainExecutor::postAfter(std::chrono::milliseconds delay, std::function<void()> job) {
    // The timer has to start on the context's thread.
    QObject* context = context_;
    QMetaObject::invokeMethod(
        context,
        [context, delay, job = std::move(job)]() mutable {
            QTimer::singleShot(delay, context, std::move(job));
        },
        Qt::QueuedConnection);
}

} // namespace quorvel
