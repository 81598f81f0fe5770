// The shared queue, and the sleeping tasks and timed parks that wake into it.
//
// The shared queue is guarded by the scheduler's mutex, the timers by a
// mutex of their own, taken after it when both are.  The shared queue takes
// what has no worker's own queue to go to: tasks started or woken by threads
// that are not workers, tasks a full deque overflows, tasks yielded while a
// worker is idle, and fired timers.  Timers, in an ordered set that a woken
// timed park withdraws its own from, fire in deadline order, equal deadlines
// in the order they were set; a fired task goes to the shared queue, or, the
// main task, to its slot (main_task_slot.hpp).  Busy workers fire due timers
// whenever they take from the shared queue; the watcher
// (timer_and_source_watch.hpp) waits for the earliest deadline.
#include <algorithm>
#include <array>

#include "runtime/src/scheduler.hpp"

namespace runtime::detail {

void Scheduler::pushShared(Task& task) {
  {
    std::lock_guard lock(mutex_);
    shared_.pushBack(task);
    publishSharedHint();
  }
  wakeWorkerIfNeeded();
  startThreadIfNeeded();
}

void Scheduler::addTimer(Clock::time_point deadline, Task& task, Expiry* expiry) {
  bool earliest = false;
  {
    std::lock_guard timersLock(timersMutex_);
    task.alarmOrder = timerOrder_++;
    auto timer = timers_.insert({deadline, task.alarmOrder, &task, expiry}).first;
    // Compared only once inserted: begin() may be the new timer.
    earliest = timer == timers_.begin();
    publishEarliestTimer();
  }
  // A watcher reads the timers under mutex_ and holds it until its wait
  // begins, so once this takes mutex_ the watcher either saw the new timer or
  // is found where it waits.  A worker that counts itself sleeping after the
  // look below reads the timers after this one set its own.
  if (earliest && sleepingWorkers_.load() > 0) {
    std::lock_guard lock(mutex_);
    wakeWatcher();
  }
}

void Scheduler::withdrawTimer(Task& task, Clock::time_point deadline) {
  // A watcher that waits for this deadline wakes early and looks again.
  std::lock_guard timersLock(timersMutex_);
  timers_.erase(Timer{deadline, task.alarmOrder, &task});
  publishEarliestTimer();
}

Clock::time_point Scheduler::earliestTimerDeadline() {
  std::lock_guard timersLock(timersMutex_);
  return timers_.empty() ? Clock::time_point::max() : timers_.begin()->deadline;
}

bool Scheduler::timersSet() {
  std::lock_guard timersLock(timersMutex_);
  return !timers_.empty();
}

// A parked task wakes only if its expiry wins the wake, and only once parked:
// if it has not settled yet, settling will find the wake.
bool Scheduler::fireDueTimers(Clock::time_point until) {
  std::lock_guard timersLock(timersMutex_);
  bool fired = false;
  while (!timers_.empty() && timers_.begin()->deadline <= until) {
    Timer timer = *timers_.begin();
    timers_.erase(timers_.begin());
    if (timer.expiry != nullptr && !(timer.expiry->expire() && timer.task->wake.notify())) {
      continue;
    }
    Task& task = *timer.task;
    if (detail::exploring) {
      explorationTaskRunnable(task);
    } else if (mainSlot_.holds(task)) {
      offerMainTaskLocked(task);
    } else {
      shared_.pushBack(task);
      fired = true;
    }
  }
  publishEarliestTimer();
  return fired;
}

Task* Scheduler::takeSharedLocked(Worker& worker) {
  bool fired = earliestTimer_.load(std::memory_order_relaxed) != noTimer && fireDueTimers(Clock::now());
  Task* task = shared_.popFront();
  if (task != nullptr && !shared_.empty() && workers_.size() > 1 && !detail::exploring) {
    // Pushed newest last, so that the worker runs them in the queue's order;
    // thieves may take them at once, as they could from the shared queue.
    std::array<Task*, sharedBatchLimit> batch;
    std::size_t taken = 0;
    while (taken < batch.size()) {
      if (Task* next = shared_.popFront()) {
        batch[taken++] = next;
      } else {
        break;
      }
    }
    std::size_t left = taken;
    while (left > 0 && worker.ready.push(*batch[left - 1])) {
      --left;
    }
    while (left > 0) {
      shared_.pushFront(*batch[--left]);  // no room: back, in order
    }
    if (taken > 0) {
      worker.backlogged.store(true);
    }
  }
  // More fired than this worker takes: a sleeping worker shares them.
  if (fired && !shared_.empty()) {
    wakeWorkerLocked();
  }
  publishSharedHint();
  return task;
}

Task* Scheduler::takeShared(Worker& worker, bool lookAtTimers) {
  // A stale hint only delays the look: sleeping workers look under the lock.
  if (!sharedHint_.load(std::memory_order_relaxed) && !(lookAtTimers && timerDue())) {
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  return takeSharedLocked(worker);
}

}  // namespace runtime::detail
