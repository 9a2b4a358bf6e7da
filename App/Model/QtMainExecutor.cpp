#include "App/Model/QtMainExecutor.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvel {

// Jobs cross threads here, under a lock of the standard library; Qt only wakes the receiver,
// with nothing attached. So the hand-over is plain to see for the thread sanitizer too, which
// cannot look into Qt's own queue.
struct QtMainExecutor::Jobs {
    std::mutex mutex;
    bool alive = true;
    std::deque<std::function<void()>> now;
    std::deque<std::pair<std::chrono::milliseconds, std::function<void()>>> toArm;
};

class QtMainExecutor::Receiver : public QObject {
    Q_OBJECT

public:
    explicit Receiver(std::shared_ptr<Jobs> jobs) : jobs_(std::move(jobs)) {}

public slots:
    // Runs the oldest job left: one wake-up per job, in posting order.
    void runNext() {
        std::function<void()> job;
        {
            std::lock_guard lock(jobs_->mutex);
            if (!jobs_->alive || jobs_->now.empty())
                return;
            job = std::move(jobs_->now.front());
            jobs_->now.pop_front();
        }
        job();
    }
    // Starts the timer of the oldest delayed job; the timer has to start on this thread.
    void armNext() {
        std::pair<std::chrono::milliseconds, std::function<void()>> next;
        {
            std::lock_guard lock(jobs_->mutex);
            if (!jobs_->alive || jobs_->toArm.empty())
                return;
            next = std::move(jobs_->toArm.front());
            jobs_->toArm.pop_front();
        }
        QTimer::singleShot(next.first, this, [jobs = jobs_, job = std::move(next.second)] {
            {
                std::lock_guard lock(jobs->mutex);
                if (!jobs->alive)
                    return;
            }
            job();
        });
    }

private:
    std::shared_ptr<Jobs> jobs_;
};

QtMainExecutor::QtMainExecutor()
    : jobs_(std::make_shared<Jobs>()), receiver_(new Receiver(jobs_)) {}

QtMainExecutor::~QtMainExecutor() {
    // Jobs still queued must not run: they may point at what their poster has freed by now.
    std::deque<std::function<void()>> now;
    std::deque<std::pair<std::chrono::milliseconds, std::function<void()>>> toArm;
    {
        std::lock_guard lock(jobs_->mutex);
        jobs_->alive = false;
        now.swap(jobs_->now);
        toArm.swap(jobs_->toArm);
    }
    if (receiver_->thread() == QThread::currentThread())
        delete receiver_;
    else
        receiver_->deleteLater();
}

void QtMainExecutor::post(std::function<void()> job) {
    {
        std::lock_guard lock(jobs_->mutex);
        jobs_->now.push_back(std::move(job));
    }
    QMetaObject::invokeMethod(receiver_, "runNext", Qt::QueuedConnection);
}

void QtMainExecutor::postAfter(std::chrono::milliseconds delay, std::function<void()> job) {
    {
        std::lock_guard lock(jobs_->mutex);
        jobs_->toArm.emplace_back(delay, std::move(job));
    }
    QMetaObject::invokeMethod(receiver_, "armNext", Qt::QueuedConnection);
}

} // namespace quorvel

#include "QtMainExecutor.moc"
