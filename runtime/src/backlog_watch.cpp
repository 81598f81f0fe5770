// The backlog watch's protocol; backlog_watch.hpp states what it promises.
#include "runtime/src/backlog_watch.hpp"

#include <pthread.h>
#include <unistd.h>

#include "runtime/src/scheduler.hpp"

namespace runtime::detail {

void Scheduler::oweBacklogLook() {
  // With one worker there is nobody to take a task.
  if (workers_.size() == 1 || backlog_.owed.load()) {
    return;
  }
  std::unique_lock lock(backlog_.mutex);
  if (backlog_.owed.load(std::memory_order_relaxed)) {
    return;
  }
  if (!backlog_.watchdogStarted && !startWatchdog(lock)) {
    // Refused a thread: nobody would look, so the deque is anyone's now, as
    // it would be once stuck.  That costs speed, never a stranded task.
    lock.unlock();
    if (Worker* worker = currentWorker()) {
      worker->backlogged.store(true);
    }
    wakeWorkerIfNeeded();
    startThreadIfNeeded();
    return;
  }
  backlog_.deadline = Clock::now() + startWakePatience;
  backlog_.owed.store(true);
  if (Worker* worker = currentWorker()) {
    // The pusher's own deque counts from its push, not from the last look.
    worker->emptiedAtLastLook = worker->emptied.load(std::memory_order_relaxed);
  }
  backlog_.condition.notify_all();
}

bool Scheduler::startWatchdog(std::unique_lock<std::mutex>& lock) {
  if (backlog_.refusals > 0 && ++backlog_.demandsSinceRefusal % refusalPatience != 0) {
    return false;
  }
  if (!startRuntimeThread(&Scheduler::backlogWatchdogEntry, this)) {
    ++backlog_.refusals;
    return false;
  }
  backlog_.watchdogStarted = true;
  // Its thread number is known once it runs, and the every-task-blocked
  // report must know every thread of the runtime's own.
  backlog_.condition.wait(lock, [&] { return backlog_.watchdogThread != 0; });
  return true;
}

std::size_t Scheduler::lookForBacklogs() {
  std::size_t marked = 0;
  bool servedButHolding = false;
  int started = threadsStarted_.load(std::memory_order_acquire) + 1;
  for (int i = 0; i < started; ++i) {
    Worker& owner = *workers_[static_cast<std::size_t>(i)];
    if (owner.ready.empty()) {
      continue;
    }
    std::uint32_t emptied = owner.emptied.load(std::memory_order_relaxed);
    if (emptied == owner.emptiedAtLastLook) {
      owner.backlogged.store(true);
      marked += static_cast<std::size_t>(owner.ready.size());
    } else {
      owner.emptiedAtLastLook = emptied;
      servedButHolding = true;
    }
  }
  if (servedButHolding) {
    backlog_.deadline = Clock::now() + startWakePatience;
    backlog_.owed.store(true);
  }
  return marked;
}

void* Scheduler::backlogWatchdogEntry(void* argument) {
  auto& tasks = *static_cast<Scheduler*>(argument);
  ::pthread_setname_np(::pthread_self(), "conc-watchdog");
  BacklogWatch& watch = tasks.backlog_;
  std::unique_lock lock(watch.mutex);
  watch.watchdogThread = ::gettid();
  watch.condition.notify_all();
  for (;;) {
    if (!watch.owed.load(std::memory_order_relaxed)) {
      watch.condition.wait(lock);
    } else if (Clock::now() < watch.deadline) {
      watch.condition.wait_until(lock, watch.deadline);
    } else {
      watch.owed.store(false);
      // A sleeper for each task found stuck, at once.
      if (std::size_t stuck = tasks.lookForBacklogs(); stuck > 0) {
        lock.unlock();
        tasks.wakeWorkers(stuck);
        tasks.startThreadIfNeeded();
        lock.lock();
      }
    }
  }
}

pid_t Scheduler::watchdogThread() {
  std::lock_guard lock(backlog_.mutex);
  return backlog_.watchdogThread;
}

}  // namespace runtime::detail
