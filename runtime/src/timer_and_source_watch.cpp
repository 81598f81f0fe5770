// The watch's protocol; timer_and_source_watch.hpp states the invariant that
// each function here keeps, and says who calls which.
#include "runtime/src/timer_and_source_watch.hpp"

#include <algorithm>
#include <utility>

#include "runtime/src/scheduler.hpp"
#include "runtime/src/wake_source.hpp"

namespace runtime::detail {

void Scheduler::watchBeginSleep(Worker& worker) {
  if (worker.owesWatch) {
    worker.owesWatch = false;
    if (watch_.debtor == &worker) {
      forgetWatchDebt();  // it looks at the watch before it waits
    }
  }
}

bool Scheduler::sleepAsWatcherOrIdle(std::unique_lock<std::mutex>& lock, Worker& worker) {
  watch_.passing.store(false);  // this sleeper looks at the watch now
  // A copy: the timers may change while the lock is released.  The look at
  // every shard also puts right a hint that a withdrawn timer left early,
  // which made a timer seem set: with none set after all, and no source
  // waited on, there is nothing to watch, and the every-task-blocked report
  // must not go unmade for it.
  Clock::time_point deadline = Clock::time_point::max();
  if (watchUnattended()) {
    deadline = earliestTimerDeadline();
  }
  if (!watchUnattended()) {
    reportIfEveryTaskBlocked();
    waitAsSleeper(lock, worker, idle_, Clock::time_point::max());
    return false;
  }
  watch_.kept.store(true, std::memory_order_relaxed);
  forgetWatchDebt();
  bool inSources = wakeSources().any();
  if (inSources) {
    watch_.inSources = &worker;
    worker.wokenBySources = 0;
    lock.unlock();
    wakeSources().wait(deadline);
    lock.lock();
    watch_.inSources = nullptr;
  } else {
    watch_.onCondition = isMainWorker(worker) ? nullptr : &worker;
    waitAsSleeper(lock, worker, watch_.condition, deadline);
    watch_.onCondition = nullptr;
  }
  watch_.kept.store(false, std::memory_order_relaxed);
  return inSources;
}

void Scheduler::watchEndSleep(Worker& worker, Task* runsNext, bool leftSources) {
  watch_.passing.store(false);  // this sleeper has looked at the watch
  if (watch_.kept.load(std::memory_order_relaxed) || watch_.debtor != nullptr) {
    return;
  }
  // A watcher that leaves with tasks the sources woke for it keeps the watch
  // as a debt; any other worker that leaves may have been the watcher:
  // another sleeper takes over the watch, or timers would wait for a busy
  // worker to look.
  if (runsNext != nullptr && leftSources && worker.wokenBySources > 0) {
    watch_.debtor = &worker;
    watch_.owed.store(true);
    worker.owesWatch = true;
    worker.picksOnDebt = worker.wokenBySources - 1;
  } else if (watchUnattended()) {
    passWatch();
  }
}

bool Scheduler::watchUnattended() {
  return !watch_.kept.load(std::memory_order_relaxed) && (wakeSources().anyWaiting() || timersSet());
}

bool Scheduler::wakeSleepingWatcher() {
  if (watch_.inSources != nullptr) {
    wakeSources().interrupt();
    return true;
  }
  if (watch_.onCondition != nullptr) {
    watch_.condition.notify_one();
    return true;
  }
  return false;
}

void Scheduler::wakeWatcher() {
  if (wakeSleepingWatcher()) {
    return;
  }
  if (watch_.kept.load(std::memory_order_relaxed)) {
    mainSlot_.notify();
  } else {
    passWatch();  // it finds the timers unwatched and takes the watch
  }
}

void Scheduler::ensureSourceWatcher() {
  // A worker going to sleep will see the waiter, or the watcher, the debtor
  // or the sleeper woken to take the watch will: each looks at the sources
  // after it said so.
  if (sleepingWorkers_.load() == 0 || watch_.kept.load(std::memory_order_relaxed) || watch_.owed.load() ||
      watch_.passing.load()) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!watch_.kept.load(std::memory_order_relaxed) && watch_.debtor == nullptr) {
    passWatch();
  }
}

void Scheduler::payWatchDebtIfDue(Worker& worker) {
  if (worker.picksOnDebt-- != 0) {
    return;
  }
  worker.owesWatch = false;
  std::lock_guard lock(mutex_);
  if (watch_.debtor == &worker) {
    forgetWatchDebt();
    if (watchUnattended()) {
      passWatch();
    }
  }
}

void Scheduler::forgetWatchDebt() {
  if (watch_.debtor != nullptr) {
    watch_.debtor = nullptr;
    watch_.owed.store(false);
  }
}

void Scheduler::passWatch() {
  if (!watch_.passing.load(std::memory_order_relaxed)) {
    watch_.passing.store(true);
    wakeOneSleeper();
  }
}

void Scheduler::pollSourcesIfUnwatched(Worker& worker) {
  // A debtor is back at the sources once its debt is paid or its work runs
  // out; what it collected meanwhile would only lengthen its own queue, and
  // a queue that never runs empty is one the backlog watch marks, so a
  // load that one worker keeps up with would wake the others.
  if (watch_.kept.load(std::memory_order_relaxed) || worker.owesWatch || !wakeSources().anyWaiting()) {
    return;
  }
  worker.wokenBySources = 0;
  wakeSources().poll();
  shareWokenBySources(worker);
}

void Scheduler::shareWokenBySources(Worker& worker) {
  if (std::exchange(worker.wokenBySources, 0) > 1) {
    oweBacklogLook();
  }
}

void outsideWaitBegins() {
  if (!exploring) {
    scheduler().ensureSourceWatcher();
  }
}

void outsideWaitEnds() {}

}  // namespace runtime::detail
