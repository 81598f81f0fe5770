// Sleeping tasks, and the shared queue they wake into.
//
// Both are guarded by the scheduler's one mutex.  Timers fire in deadline
// order, equal deadlines in the order they were set; a fired task goes to the
// shared queue, or, the main task, back to the main worker.  Busy workers fire
// due timers when they look for work; a sleeping worker waits for the
// earliest deadline.
#include <algorithm>

#include "scheduler.hpp"

namespace runtime::detail {

void Scheduler::addTimer(Clock::time_point deadline, Task& task) {
  std::unique_lock lock(mutex_);
  timers_.push_back({deadline, timerOrder_++, &task});
  std::push_heap(timers_.begin(), timers_.end(), LaterFirst{});
  sharedHint_.store(true, std::memory_order_relaxed);
  bool earliest = timers_.front().task == &task;
  lock.unlock();
  // The worker that waits for the earliest deadline must look again.
  if (earliest && sleepingWorkers_.load() > 0) {
    idle_.notify_all();
  }
}

void Scheduler::fireDueTimers(Clock::time_point until) {
  while (!timers_.empty() && timers_.front().deadline <= until) {
    std::pop_heap(timers_.begin(), timers_.end(), LaterFirst{});
    Task& task = *timers_.back().task;
    if (detail::exploring) {
      runnable_.push_back(&task);
    } else if (task.mainTask) {
      workers_.front()->mainTaskReady.store(&task);
      idle_.notify_all();
    } else {
      shared_.pushBack(task);
    }
    timers_.pop_back();
  }
}

Task* Scheduler::takeSharedLocked() {
  if (!timers_.empty()) {
    fireDueTimers(Clock::now());
  }
  Task* task = shared_.popFront();
  sharedHint_.store(!shared_.empty() || !timers_.empty(), std::memory_order_relaxed);
  return task;
}

Task* Scheduler::takeShared() {
  // A stale hint only delays the look: sleeping workers look under the lock.
  if (!sharedHint_.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  return takeSharedLocked();
}

}  // namespace runtime::detail
