#pragma once

#include "Core/MainExecutor.h"

#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace quorvel {

// Where the window app starts its blocking work: ejects, scans, resolver runs, helper calls,
// indexing switches and volume list reads. Each job gets a thread of its own, so that no job
// starves another; a job is handed over by the thread start itself (not through Qt's own queue,
// which the thread sanitizer cannot see into). The quit waits for this work within a limit: work
// stuck in the system is left to end on its own.
class Background {
public:
    // Results go back through `main`, unless `owner` is gone by then.
    Background(std::shared_ptr<MainExecutor> main, const QObject* owner)
        : main_(std::move(main)), owner_(owner) {}

    // Runs `work` on a worker thread and `then` with its result on the main thread.
    template <class Work, class Then> void run(Work work, Then then) const {
        using Result = decltype(work());
        start([owner = owner_, main = main_, work = std::move(work),
               then = std::move(then)]() mutable {
            auto result = std::make_shared<Result>(work());
            main->post([owner, then = std::move(then), result]() mutable {
                if (owner)
                    then(std::move(*result));
            });
        });
    }

    // Runs `job` on a worker thread; the job hands back what it found itself.
    static void start(std::function<void()> job);
    // Runs a volume list read (statvfs, label probes), which may hang on a dying disk: apart from
    // the other work, so that a stuck read holds up neither the quit nor an eject.
    static void startRead(std::function<void()> job);
    // Waits up to `limit` for the work `start` began; false when some is still running then, or a
    // volume read is still stuck in the system.
    static bool settle(std::chrono::milliseconds limit);

private:
    std::shared_ptr<MainExecutor> main_;
    QPointer<const QObject> owner_;
};

} // namespace quorvel
