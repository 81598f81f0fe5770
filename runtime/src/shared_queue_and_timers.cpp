// The shared queue, and the sleeping tasks and timed parks that wake into it.
//
// Both are guarded by the scheduler's one mutex.  The shared queue takes
// what has no worker's own queue to go to: tasks started or woken by threads
// that are not workers, tasks a full deque overflows, tasks yielded while a
// worker is idle, and fired timers.  Timers, in an ordered set that a woken
// timed park withdraws its own from, fire in deadline order, equal deadlines
// in the order they were set; a fired task goes to the shared queue, or, the
// main task, to its slot (main_task_slot.hpp).  Busy workers fire due timers
// whenever they take from the shared queue; the watcher
// (timer_and_source_watch.hpp) waits for the earliest deadline.
#include <algorithm>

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
  std::lock_guard lock(mutex_);
  task.alarmOrder = timerOrder_++;
  auto timer = timers_.insert({deadline, task.alarmOrder, &task, expiry}).first;
  // Compared only once inserted: begin() may be the new timer.
  bool earliest = timer == timers_.begin();
  publishSharedHint();
  if (earliest && sleepingWorkers_.load() > 0) {
    wakeWatcher();
  }
}

void Scheduler::withdrawTimer(Task& task, Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  timers_.erase(Timer{deadline, task.alarmOrder, &task});
  publishSharedHint();
}

// A parked task wakes only if its expiry wins the wake, and only once parked:
// if it has not settled yet, settling will find the wake.
bool Scheduler::fireDueTimers(Clock::time_point until) {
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
  return fired;
}

Task* Scheduler::takeSharedLocked() {
  bool fired = !timers_.empty() && fireDueTimers(Clock::now());
  Task* task = shared_.popFront();
  // More fired than this worker takes: a sleeping worker shares them.
  if (fired && !shared_.empty()) {
    wakeWorkerLocked();
  }
  publishSharedHint();
  return task;
}

Task* Scheduler::takeShared() {
  // A stale hint only delays the look: sleeping workers look under the lock.
  if (!sharedHint_.load(std::memory_order_relaxed) && !timerDue()) {
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  return takeSharedLocked();
}

}  // namespace runtime::detail
