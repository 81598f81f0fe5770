// The backlog watch's protocol; backlog_watch.hpp states what it promises.
#include "runtime/src/backlog_watch.hpp"

#include <pthread.h>
#include <sys/prctl.h>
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
  backlog_.owed.store(true);
  if (backlog_.looking) {
    return;  // it looks within a patience anyway
  }
  backlog_.looking = true;
  lock.unlock();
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

Scheduler::BacklogLook Scheduler::lookForBacklogs() {
  BacklogLook look;
  int started = threadsStarted_.load(std::memory_order_acquire) + 1;
  for (int i = 0; i < started; ++i) {
    Worker& owner = *workers_[static_cast<std::size_t>(i)];
    if (owner.ready.empty()) {
      owner.heldAtLastLook = false;
      continue;
    }
    look.holding = true;
    std::uint32_t emptied = owner.emptied.load(std::memory_order_relaxed);
    // A deque marked at an earlier look counts again: thieves may have
    // emptied it since, which leaves the mark on until its owner finds it
    // empty, and its tasks now may have no thief coming.
    if (owner.heldAtLastLook && emptied == owner.emptiedAtLastLook) {
      owner.backlogged.store(true);
      look.stuck += static_cast<std::size_t>(owner.ready.size());
    }
    owner.heldAtLastLook = true;
    owner.emptiedAtLastLook = emptied;
  }
  return look;
}

void* Scheduler::backlogWatchdogEntry(void* argument) {
  auto& tasks = *static_cast<Scheduler*>(argument);
  ::pthread_setname_np(::pthread_self(), "conc-watchdog");
  // Its looks are timed to the patience: the kernel's default slack of 50 µs
  // on each timed wait would add a fifth to how long a stranded task waits.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  BacklogWatch& watch = tasks.backlog_;
  std::unique_lock lock(watch.mutex);
  watch.watchdogThread = ::gettid();
  watch.condition.notify_all();
  for (;;) {
    if (!watch.looking) {
      watch.condition.wait(lock);
      watch.nextLook = Clock::now();  // woken by a push: its first look is now
      continue;
    }
    if (Clock::now() < watch.nextLook) {
      watch.condition.wait_until(lock, watch.nextLook);
      continue;
    }
    watch.nextLook = Clock::now() + startWakePatience;
    bool pushed = watch.owed.exchange(false);
    BacklogLook look = tasks.lookForBacklogs();
    // Nothing pushed since the last look and nothing held: every deque was
    // empty at this look, so none holds a task that the next look would
    // have to count from this one.
    watch.looking = pushed || look.holding;
    if (look.stuck > 0) {
      // A sleeper for each task found stuck, at once.
      lock.unlock();
      tasks.wakeWorkers(look.stuck);
      tasks.startThreadIfNeeded();
      lock.lock();
    }
  }
}

pid_t Scheduler::watchdogThread() {
  std::lock_guard lock(backlog_.mutex);
  return backlog_.watchdogThread;
}

}  // namespace runtime::detail
