// The shared queue, and the sleeping tasks and timed parks that wake into it.
//
// The shared queue is guarded by the scheduler's mutex, the timers by
// locks of their own, taken after it when both are.  The shared queue takes
// what has no worker's own queue to go to: tasks started or woken by threads
// that are not workers, tasks a full deque overflows, tasks yielded while a
// worker is idle, and fired timers.  Timers wait in shards, each an ordered
// set under a lock of its own: a task parked by a worker sets its timer in
// that worker's shard, and withdraws it from there once woken otherwise, so
// that workers parking tasks at once do not queue for one lock, nor pass one
// tree between processors.  Timers fire in deadline order across the shards,
// equal deadlines in the order they were set; a fired task goes to the
// shared queue, or, the main task, to its slot (main_task_slot.hpp).  Busy
// workers fire due timers whenever they take from the shared queue; the
// watcher (timer_and_source_watch.hpp) waits for the earliest deadline.
#include <algorithm>
#include <array>
#include <span>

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

void Scheduler::overflow(Worker& worker, Task& task) {
  // The oldest half goes with it, so that a burst of starts or wakes takes
  // the lock and wakes a sleeper once per half a deque, not once per task.
  RunQueue<Task> moved;
  std::array<Task*, 64> taken;
  for (std::size_t left = readyCapacity / 2; left > 0;) {
    std::size_t count = worker.ready.takeOldest(taken.data(), std::min(left, taken.size()));
    if (count == 0) {
      break;
    }
    for (std::size_t i = 0; i < count; ++i) {
      moved.pushBack(*taken[i]);
    }
    left -= count;
  }
  moved.pushBack(task);
  {
    std::lock_guard lock(mutex_);
    shared_.pushBack(moved);
    publishSharedHint();
  }
  wakeWorkerIfNeeded();
  startThreadIfNeeded();
}

void Scheduler::addTimer(Clock::time_point deadline, Task& task, Expiry* expiry) {
  Worker* worker = currentWorker();
  std::uint32_t shard = worker != nullptr ? worker->timerShard : 0;
  bool earliest = false;
  {
    TimerShard& timers = timerShards_[shard];
    std::lock_guard timersLock(timers.mutex);
    task.alarmOrder = timerOrder_.fetch_add(1, std::memory_order_relaxed);
    task.alarmShard = shard;
    timers.timers.insert({deadline, task.alarmOrder, &task, expiry});
    // Only a timer earlier than the hint is news to the watcher: it waits
    // for the hint's deadline or an earlier one, and looks again then, even
    // if the timer that the hint names has been withdrawn since.
    Clock::rep set = deadline.time_since_epoch().count();
    Clock::rep hint = earliestTimer_.load();
    while (set < hint && !earliestTimer_.compare_exchange_weak(hint, set)) {
    }
    earliest = set < hint;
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
  TimerShard& timers = timerShards_[task.alarmShard];
  std::lock_guard timersLock(timers.mutex);
  timers.timers.erase(Timer{deadline, task.alarmOrder, &task});
}

namespace {

// Every shard's lock, in the shards' order, for as long as it lives.
class AllTimerShardsLocked {
 public:
  explicit AllTimerShardsLocked(std::span<TimerShard> shards) : shards_(shards) {
    for (TimerShard& shard : shards_) {
      shard.mutex.lock();
    }
  }
  AllTimerShardsLocked(const AllTimerShardsLocked&) = delete;
  AllTimerShardsLocked& operator=(const AllTimerShardsLocked&) = delete;
  ~AllTimerShardsLocked() {
    for (TimerShard& shard : shards_) {
      shard.mutex.unlock();
    }
  }

 private:
  std::span<TimerShard> shards_;
};

// The shard whose first timer comes first, or null if every shard is empty.
TimerShard* earliestShard(std::span<TimerShard> shards) {
  TimerShard* earliest = nullptr;
  for (TimerShard& shard : shards) {
    if (!shard.timers.empty() &&
        (earliest == nullptr || EarlierFirst{}(*shard.timers.begin(), *earliest->timers.begin()))) {
      earliest = &shard;
    }
  }
  return earliest;
}

}  // namespace

const Timer* Scheduler::publishEarliestTimer() {
  TimerShard* shard = earliestShard(timerShardsInUse());
  const Timer* earliest = shard == nullptr ? nullptr : &*shard->timers.begin();
  earliestTimer_.store(earliest == nullptr ? noTimer : earliest->deadline.time_since_epoch().count());
  return earliest;
}

Clock::time_point Scheduler::earliestTimerDeadline() {
  AllTimerShardsLocked locked(timerShardsInUse());
  const Timer* earliest = publishEarliestTimer();
  return earliest == nullptr ? Clock::time_point::max() : earliest->deadline;
}

bool Scheduler::timersSet() {
  // The hint alone: a timer set no earlier than it leaves it as it was and
  // wakes nobody, so a sleeper must count a timer set while the hint names
  // one, even one since withdrawn (which costs that sleeper a look at the
  // shards as the watcher).  Sequentially consistent, as the setter's look
  // at sleepingWorkers_ after its own is: a worker that counts itself
  // sleeping and then finds no timer set is seen sleeping by the setter.  A
  // timer at the end of time is not counted: nothing is to be watched for it.
  return earliestTimer_.load() != noTimer;
}

bool Scheduler::timersSetExactly() {
  AllTimerShardsLocked locked(timerShardsInUse());
  return publishEarliestTimer() != nullptr;
}

// A parked task wakes only if its expiry wins the wake, and only once parked:
// if it has not settled yet, settling will find the wake.  Every shard's lock
// is held until the last fired timer is done with: a task that withdraws its
// timer, and may then end, waits for that.
bool Scheduler::fireDueTimers(Clock::time_point until) {
  AllTimerShardsLocked locked(timerShardsInUse());
  bool fired = false;
  for (TimerShard* shard;
       (shard = earliestShard(timerShardsInUse())) != nullptr && shard->timers.begin()->deadline <= until;) {
    Timer timer = *shard->timers.begin();
    shard->timers.erase(shard->timers.begin());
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
  bool fired = timerDue() && fireDueTimers(Clock::now());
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
