// Workers without work.
//
// A worker with nothing to run spins for spinRounds, looking, while another
// worker runs that could make work for it, and then sleeps on a condition
// variable (the main worker on its slot's, main_task_slot.hpp).  One
// sleeper keeps the watch of the timers and the outside sources of wake-ups
// (timer_and_source_watch.hpp); the others wait only to be told of work.
// Whoever makes work visible checks for sleepers after its push, and a
// sleeper checks every queue after it announced itself, both in sequentially
// consistent order, so one of them always sees the other.  A push wakes a
// sleeper only while no worker spins (wakeOneSleeper): one waiting on idle_
// first, then the main worker on its slot, and the watcher, whose wait in
// the sources or on the watch's condition it ends, only when no other
// sleeper is left.
//
// Worker threads start on demand: when work waits and no worker is idle or
// looking for it, up to the worker count (workers.hpp) with the main thread
// among them, so with one per processor, one processor gets none.  They run
// only the loop, on small stacks.  A thread the system refuses costs speed,
// never the result: the workers there run everything.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/src/blocked_tasks.hpp"
#include "runtime/src/blocking_pool.hpp"
#include "runtime/src/forked_child.hpp"
#include "runtime/src/platform/stack_overflow.hpp"
#include "runtime/src/relax_processor.hpp"
#include "runtime/src/scheduler.hpp"
#include "runtime/src/wake_source.hpp"

namespace runtime::detail {

void Scheduler::startThreadIfNeeded() {
  if (threadsStarted_.load(std::memory_order_relaxed) + 1 >= static_cast<int>(workers_.size()) || someWorkerIdle()) {
    return;
  }
  // Waits for a start under way rather than leave this demand to it: its
  // thread may find work and make its own demand before the start returns,
  // and a demand that found the mutex taken and gave up would end the chain
  // of starts while work waits.  Only the look below decides.
  std::lock_guard lock(startMutex_);
  int started = threadsStarted_.load(std::memory_order_relaxed);
  if (started + 1 >= static_cast<int>(workers_.size()) || someWorkerIdle() ||
      (refusals_ > 0 && ++demandsSinceRefusal_ % refusalPatience != 0)) {
    return;
  }
  std::unique_ptr<Worker>& record = workers_[static_cast<std::size_t>(started) + 1];
  if (!record) {
    record = std::make_unique<Worker>();  // kept if the thread is refused, for the next try
    record->timerShard = static_cast<std::uint32_t>((started + 1) % timerShardCount);
  }
  Worker& worker = *record;
  // It is looking for work from now on, so that the next demand waits for it.
  spinningWorkers_.fetch_add(1);
  // Counted before it runs, so that thieves search its queue from its first
  // push; an empty queue of a thread that never came costs them nothing.
  threadsStarted_.store(started + 1);
  if (!startRuntimeThread(&Scheduler::threadEntry, &worker)) {
    threadsStarted_.store(started);
    spinningWorkers_.fetch_sub(1);
    ++refusals_;
  }
}

int Scheduler::workerRecords() {
  std::lock_guard lock(startMutex_);
  return static_cast<int>(
      std::count_if(workers_.begin(), workers_.end(), [](const auto& record) { return record != nullptr; }));
}

bool Scheduler::startRuntimeThread(void* (*entry)(void*), void* argument) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) {
    return false;
  }
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attributes, workerThreadStackSize);
  pthread_t thread;
  int error = ::pthread_create(&thread, &attributes, entry, argument);
  ::pthread_attr_destroy(&attributes);
  return error == 0;
}

void Scheduler::wakeWorkerIfNeeded() {
  if (spinningWorkers_.load() != 0 || sleepingWorkers_.load() == 0) {
    return;
  }
  std::lock_guard lock(mutex_);
  wakeWorkerLocked();
}

void Scheduler::wakeWorkerLocked() {
  // The woken worker counts as looking from now on, so the pushes that
  // follow wake no other: if it finds more than it takes, it wakes the next.
  if (spinningWorkers_.load() == 0 && sleepingWorkers_.load() > 0) {
    ++wakesInFlight_;
    spinningWorkers_.fetch_add(1);
    wakeOneSleeper();
  }
}

void Scheduler::wakeWorkers(std::size_t count) {
  std::lock_guard lock(mutex_);
  // A wake told to a sleeper already told is lost, and its count of workers
  // looking would stay for good: no push would wake anyone again.  While
  // fewer wakes are in flight than sleepers wait on idle_, one of those has
  // not been told, or was told of a wake that another sleeper took, and
  // takes this one.  The main worker and the watcher, one each, may hold a
  // wake in flight themselves: they are told only while none is.
  bool noneInFlight = wakesInFlight_ == 0;
  auto tell = [&] {
    ++wakesInFlight_;
    spinningWorkers_.fetch_add(1);
    --count;
  };
  int onIdle = sleepersOnIdle();
  while (count > 0 && wakesInFlight_ < onIdle) {
    tell();
    idle_.notify_one();
  }
  if (!noneInFlight) {
    return;
  }
  if (count > 0 && mainSlot_.waitsHere()) {
    tell();
    mainSlot_.notify();
  }
  if (count > 0 && wakeSleepingWatcher()) {
    tell();
  }
}

bool Scheduler::workVisible() {
  if (sharedHint_.load() || timerDue()) {
    return true;
  }
  int started = threadsStarted_.load(std::memory_order_acquire) + 1;
  for (int i = 0; i < started; ++i) {
    Worker& owner = *workers_[static_cast<std::size_t>(i)];
    if (owner.backlogged.load(std::memory_order_relaxed) && !owner.ready.empty()) {
      return true;
    }
  }
  return false;
}

Task* Scheduler::waitForWork(Worker& worker, bool alreadySpinning) {
  for (;;) {
    if (Task* task = spinForWork(worker, alreadySpinning)) {
      return task;
    }
    if (Task* task = sleepForWork(worker)) {
      return task;
    }
    alreadySpinning = true;  // woken by a push, as a worker that looks
  }
}

Task* Scheduler::spinForWork(Worker& worker, bool alreadySpinning) {
  // At most half the workers look at once; the others sleep until told of work.
  int spinLimit = std::max(1, (threadsStarted_.load(std::memory_order_relaxed) + 1) / 2);
  bool spin = alreadySpinning || spinningWorkers_.fetch_add(1) < spinLimit;
  // Work comes meanwhile only from another worker that runs: the sources
  // and the timers are this worker's to watch once it sleeps, and another
  // thread's wake goes to the shared queue, which the sleeper looks at
  // first anyway.  So with every other worker asleep, or none, a spin would
  // find nothing that the sleep does not.
  int others = threadsStarted_.load(std::memory_order_relaxed) - sleepingWorkers_.load(std::memory_order_relaxed);
  int rounds = others > 0 ? spinRounds : 0;
  for (int round = 0; spin && round < rounds; ++round) {
    // The clock is read for the timers once: the rounds take a microsecond.
    if (Task* task = findWork(worker, round == 0)) {
      // Pushers told no sleeper, and started no thread, while this worker
      // looked: the last to stop looking does if more work waits.
      if (spinningWorkers_.fetch_sub(1) == 1 && workVisible()) {
        wakeWorkerIfNeeded();
        startThreadIfNeeded();
      }
      return task;
    }
    relaxProcessor();
  }
  spinningWorkers_.fetch_sub(1);
  return nullptr;
}

Task* Scheduler::sleepForWork(Worker& worker) {
  refuseForkedChild();
  returnKeptStacks(worker);
  bool mainWorker = isMainWorker(worker);
  // Wakes that came while a task was still switching out to park count too;
  // only this sleep's own wait in the sources may owe a look for them.
  worker.wokenBySources = 0;
  std::unique_lock lock(mutex_);
  sleepingWorkers_.fetch_add(1);
  if (mainWorker) {
    mainSlot_.beginSleep();
  }
  watchBeginSleep(worker);
  bool leftSources = false;  // this sleep's last wait was in the sources
  // With the task it runs next, or with null to look again.
  auto endSleep = [&](Task* runsNext) {
    if (mainWorker) {
      mainSlot_.endSleep();
    }
    sleepingWorkers_.fetch_sub(1);
    watchEndSleep(worker, runsNext, leftSources);
  };
  for (;;) {
    // After the shared queue: firing the timers may make the main task runnable.
    Task* task = takeSharedLocked(worker);
    if (Task* main = mainWorker ? mainSlot_.take() : nullptr) {
      if (task != nullptr) {
        shared_.pushFront(*task);
        publishSharedHint();
      }
      task = main;
    }
    if (task == nullptr) {
      task = takeOwn(worker);
    }
    if (task == nullptr) {
      task = steal(worker, true);
    }
    if (task != nullptr) {
      endSleep(task);
      // A wake meant for a sleeper came with a count of workers looking: it
      // takes them both, as the last of those to stop looking would.  One
      // that found the task on its own way to sleep, while nobody looks, is
      // the last to look as well: the rest of what it saw would otherwise
      // wait for a push that may never come, while every other worker runs a
      // task that waits for those very tasks.
      bool lastLooking = false;
      if (wakesInFlight_ > 0) {
        --wakesInFlight_;
        lastLooking = spinningWorkers_.fetch_sub(1) == 1;
      } else {
        lastLooking = spinningWorkers_.load() == 0;
      }
      // More tasks that the sources woke here than this worker takes: they
      // owe a look of the backlog watch, in case one is stuck behind another.
      lock.unlock();
      shareWokenBySources(worker);
      if (lastLooking && workVisible()) {
        wakeWorkerIfNeeded();
        startThreadIfNeeded();
      }
      return task;
    }
    leftSources = sleepAsWatcherOrIdle(lock, worker);
    // Whichever sleeper wakes first takes the wake a pusher sent, and the
    // count of workers looking that came with it.
    if (wakesInFlight_ > 0) {
      --wakesInFlight_;
      endSleep(nullptr);
      lock.unlock();
      shareWokenBySources(worker);
      return nullptr;
    }
  }
}

void Scheduler::waitAsSleeper(std::unique_lock<std::mutex>& lock, Worker& worker, std::condition_variable& condition,
                              Clock::time_point deadline) {
  if (isMainWorker(worker)) {
    mainSlot_.wait(lock, deadline);
  } else if (deadline == Clock::time_point::max()) {
    condition.wait(lock);
  } else {
    condition.wait_until(lock, deadline);
  }
}

int Scheduler::sleepersOnIdle() {
  // Every sleeper waits on idle_ but the main worker, on its slot, and the
  // watcher, in the sources or on the watch's condition.
  return sleepingWorkers_.load() - (watch_.inSources != nullptr ? 1 : 0) - (watch_.onCondition != nullptr ? 1 : 0) -
         (mainSlot_.waitsHere() ? 1 : 0);
}

void Scheduler::wakeOneSleeper() {
  if (sleepersOnIdle() > 0) {
    idle_.notify_one();
  } else if (mainSlot_.waitsHere()) {
    mainSlot_.notify();
  } else {
    wakeSleepingWatcher();
  }
}

void* Scheduler::threadEntry(void* argument) {
  auto& worker = *static_cast<Worker*>(argument);
  // A name that says whose thread it is, in debuggers and in /proc.
  ::pthread_setname_np(::pthread_self(), "conc-worker");
  detail::catchStackOverflowsOnThisThread();
  Scheduler& tasks = scheduler();
  {
    std::lock_guard lock(tasks.mutex_);
    worker.threadId = ::gettid();
  }
  detail::adoptCurrentContext(worker.loop);
  currentWorker() = &worker;
  threadLookedUp() = true;
  tasks.runLoop(worker, tasks.waitForWork(worker, true));
}

void Scheduler::reportIfEveryTaskBlocked() {
  // Read first: once it reads none, every wake the pool gave shows below.
  if (blockingWorkInFlight() != 0) {
    return;
  }
  int workersStarted = threadsStarted_.load() + 1;
  Task* mainTask = mainSlot_.task();
  if (mainTask == nullptr || !mainTask->wake.blockedNow() || !shared_.empty() || wakeSources().anyWaiting() ||
      spinningWorkers_.load() != 0 || sleepingWorkers_.load() != workersStarted || mainSlot_.offered() ||
      timersSetExactly()) {
    return;
  }
  std::vector<pid_t> own;
  for (int i = 0; i < workersStarted; ++i) {
    Worker& worker = *workers_[static_cast<std::size_t>(i)];
    if (!worker.ready.empty()) {
      return;
    }
    own.push_back(worker.threadId);
  }
  addBlockingThreads(own);
  if (pid_t watchdog = watchdogThread(); watchdog != 0) {
    own.push_back(watchdog);
  }
  if (detail::onlyTheseThreadsRun(own)) {
    reportBlockedTasks();
  }
}

void Scheduler::reportBlockedTasks(const char* detail) {
  detail::BlockedTasksReport report(detail);
  report.add(true, mainSlot_.task()->waitingOn);
  forEachPool([&](StackPool& pool) {
    pool.forEachInUse([&](const Stack& stack) {
      if (stack.bottom != loopStack_) {
        report.add(false, taskRecordOn(stack)->waitingOn);
      }
    });
  });
  report.finish();
}

}  // namespace runtime::detail
