/*
 * Keeps an up-to-date list of ejectable volumes and tells observers when it changes. `create`
 * builds the monitor and then calls `start`, which does the first read and subscribes to the
 * session's change events. Each event is posted to the main executor as `scheduleRefresh`, and the
 * `pending_` flag turns a burst of events into one delayed `refresh`. A refresh either reads
 * inline and stores the list, or goes through `startRead` and `readDone`, where `reading_` and
 * `readAgain_` allow one read at a time plus at most one follow-up. Every deferred job captures a
 * weak pointer, so a job that outlives the monitor does nothing.
 */
#include "Core/VolumeMonitor.h"

#include "Core/MainExecutor.h"
#include "Platform/DiskSession.h"

#include <utility>

namespace quorvel {

VolumeMonitor::VolumeMonitor(std::shared_ptr<const VolumeEnumerator> enumerator,
                             std::shared_ptr<const DiskSession> session,
                             std::shared_ptr<MainExecutor> executor, Worker worker)
    : enumerator_(std::move(enumerator)), session_(std::move(session)),
      executor_(std::move(executor)), worker_(std::move(worker)) {
    if (!executor_)
        worker_ = {}; // nowhere to post a result
}

VolumeMonitor::~VolumeMonitor() = default;

std::shared_ptr<VolumeMonitor>
VolumeMonitor::create(std::shared_ptr<const VolumeEnumerator> enumerator,
                      std::shared_ptr<const DiskSession> session,
                      std::shared_ptr<MainExecutor> executor, Worker worker) {
    // The constructor is private, so make_shared cannot reach it. `start` runs only once a
    // shared_ptr owns the monitor, because it calls weak_from_this.
    std::shared_ptr<VolumeMonitor> monitor(new VolumeMonitor(
        std::move(enumerator), std::move(session), std::move(executor), std::move(worker)));
    monitor->start();
    return monitor;
}

std::shared_ptr<VolumeMonitor> VolumeMonitor::create(std::shared_ptr<const DiskSession> session,
                                                     std::shared_ptr<MainExecutor> executor,
                                                     Worker worker) {
    // The same session object acts as the enumerator, through its VolumeEnumerator base.
    std::shared_ptr<const VolumeEnumerator> enumerator = session;
    return create(std::move(enumerator), std::move(session), std::move(executor),
                  std::move(worker));
}

void VolumeMonitor::start() {
    if (enumerator_ && worker_)
        startRead();
    else if (enumerator_)
        volumes_ = Volume::mounted(*enumerator_, session_.get());
    if (!session_ || !executor_)
        return;
    // Events arrive on the watcher's thread; the monitor itself is touched on the main thread
    // only, and a job that finds it gone does nothing.
    std::weak_ptr<VolumeMonitor> weak = weak_from_this();
    std::weak_ptr<MainExecutor> executor = executor_;
    // The executor is captured weakly, so the watcher thread's callback neither keeps it alive nor
    // posts to it once it is gone.
    watch_ = session_->watch([weak, executor] {
        if (auto main = executor.lock())
            main->post([weak] {
                if (auto monitor = weak.lock())
                    monitor->scheduleRefresh();
            });
    });
}

int VolumeMonitor::addObserver(Observer observer) {
    const int token = nextToken_++;
    // Tokens count up from 1 and are never reused, so removing a stale token erases nothing.
    observers_.emplace(token, std::move(observer));
    return token;
}

void VolumeMonitor::removeObserver(int token) {
    observers_.erase(token);
}

void VolumeMonitor::scheduleRefresh() {
    // A queued refresh covers this event too. For example, five events within 400 ms give one
    // refresh, 400 ms after the first.
    if (pending_)
        return;
    pending_ = true;
    std::weak_ptr<VolumeMonitor> weak = weak_from_this();
    executor_->postAfter(coalesceDelay, [weak] {
        auto monitor = weak.lock();
        if (!monitor)
            return;
        // This is cleared before refreshing, so an event that arrives during the refresh schedules
        // a new one.
        monitor->pending_ = false;
        monitor->refresh();
    });
}

void VolumeMonitor::refresh() {
    if (!enumerator_)
        return;
    if (worker_)
        startRead();
    else
        store(Volume::mounted(*enumerator_, session_.get()));
}

void VolumeMonitor::startRead() {
    if (reading_) {
        readAgain_ = true; // the running read may have begun before the change
        return;
    }
    reading_ = true;
    // The job holds what it reads; a monitor gone by the time it ends takes no list.
    worker_([weak = weak_from_this(), enumerator = enumerator_, session = session_,
             executor = std::weak_ptr<MainExecutor>(executor_)] {
        // This runs on the worker with its own copies of the enumerator and session pointers,
        // which keep them alive even after the monitor is destroyed.
        auto volumes = Volume::mounted(*enumerator, session.get());
        if (auto main = executor.lock())
            main->post([weak, volumes = std::move(volumes)]() mutable {
                if (auto monitor = weak.lock())
                    monitor->readDone(std::move(volumes));
            });
    });
}

void VolumeMonitor::readDone(std::vector<Volume> volumes) {
    // This is cleared before the `startRead` below, which would otherwise only set `readAgain_`
    // again.
    reading_ = false;
    store(std::move(volumes));
    if (readAgain_) {
        readAgain_ = false;
        startRead();
    }
}

void VolumeMonitor::store(std::vector<Volume> volumes) {
    // A list equal in every field and in the same order publishes nothing.
    if (volumes == volumes_)
        return;
    volumes_ = std::move(volumes);
    // An observer may add or remove observers; call a copy.
    auto observers = observers_;
    for (auto& [token, observer] : observers)
        if (observer)
            observer(volumes_);
}

} // namespace quorvel
