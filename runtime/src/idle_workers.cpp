// Workers without work.
//
// A worker with nothing to run spins for spinRounds, looking, and then sleeps
// on a condition variable (the main worker on its slot's,
// main_task_slot.hpp).  One sleeping worker waits for the earliest deadline,
// the workers' only timed wait, and for the descriptors that tasks wait on:
// in the poller once there is one, woken through its eventfd.  Whoever makes
// work visible checks for sleepers after its push, and a sleeper checks every
// queue after it announced itself, both in sequentially consistent order, so
// one of them always sees the other.
//
// Worker threads start on demand: when work waits and no worker is idle or
// looking for it, up to one per processor besides the main thread, so one
// processor gets none.  They run only the loop, on small stacks.  A thread the
// system refuses costs speed, never the result: the workers there run
// everything.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/src/blocked_tasks.hpp"
#include "runtime/src/blocking_pool.hpp"
#include "runtime/src/descriptor_poller.hpp"
#include "runtime/src/platform/stack_overflow.hpp"
#include "runtime/src/scheduler.hpp"

namespace runtime::detail {

namespace {

void relaxProcessor() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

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
  }
  Worker& worker = *record;
  // It is looking for work from now on, so that the next demand waits for it.
  spinningWorkers_.fetch_add(1);
  // Counted before it runs, so that thieves search its queue from its first
  // push; an empty queue of a thread that never came costs them nothing.
  threadsStarted_.store(started + 1);
  if (!startThread(worker)) {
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

bool Scheduler::startThread(Worker& worker) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) {
    return false;
  }
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attributes, workerThreadStackSize);
  pthread_t thread;
  int error = ::pthread_create(&thread, &attributes, &Scheduler::threadEntry, &worker);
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

bool Scheduler::workVisible() {
  if (sharedHint_.load()) {
    return true;
  }
  int started = threadsStarted_.load(std::memory_order_acquire) + 1;
  for (int i = 0; i < started; ++i) {
    if (!workers_[static_cast<std::size_t>(i)]->ready.empty()) {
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
  for (int round = 0; spin && round < spinRounds; ++round) {
    if (Task* task = findWork(worker)) {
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
  returnKeptStacks(worker);
  bool mainWorker = isMainWorker(worker);
  // Wakes that came while a task was still switching out to park count too;
  // only this sleep's own wait in the poller may ask for a sharer.
  worker.wokenByPoller = 0;
  std::unique_lock lock(mutex_);
  sleepingWorkers_.fetch_add(1);
  if (mainWorker) {
    mainSlot_.beginSleep();
  }
  if (worker.owesWatch) {
    worker.owesWatch = false;
    if (watchDebtor_ == &worker) {
      forgetWatchDebt();  // it looks at the watch below
    }
  }
  bool leftPoller = false;  // this sleep's last wait was in the poller
  // With the task it runs next, or with null to look again.
  auto endSleep = [&](Task* runsNext) {
    if (mainWorker) {
      mainSlot_.endSleep();
    }
    sleepingWorkers_.fetch_sub(1);
    // A debtor watches no timers.
    if (watcher_.load(std::memory_order_relaxed) || (watchDebtor_ != nullptr && timers_.empty())) {
      return;
    }
    // A watcher that leaves with tasks the poller woke for it keeps the
    // watch as a debt; any other worker that leaves may have been the
    // watcher: another sleeper takes over the watch, or timers would wait for
    // a busy worker to look.
    if (runsNext != nullptr && leftPoller && timers_.empty() && worker.wokenByPoller > 0) {
      watchDebtor_ = &worker;
      watchOwed_.store(true);
      worker.owesWatch = true;
      worker.picksOnDebt = worker.wokenByPoller - 1;
    } else if (watchUnattended()) {
      passWatch();
    }
  };
  for (;;) {
    // This sleeper looks at the watch below, or passes it on as it leaves.
    watchPassing_ = false;
    // After the shared queue: firing the timers may make the main task runnable.
    Task* task = takeSharedLocked();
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
      task = steal(worker);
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
      // More tasks that the poller woke here than this worker takes: a
      // sleeper shares them.
      bool share = std::exchange(worker.wokenByPoller, 0) > 1;
      lock.unlock();
      if (share || (lastLooking && workVisible())) {
        wakeWorkerIfNeeded();
        startThreadIfNeeded();
      }
      return task;
    }
    // One sleeping worker waits for the earliest deadline and for the
    // descriptors; the others wait only for work.
    if (watchUnattended()) {
      DescriptorPoller* poller = DescriptorPoller::existing();
      watcher_.store(true, std::memory_order_relaxed);
      forgetWatchDebt();
      // A copy: the set may change while the lock is released.
      Clock::time_point deadline = timers_.empty() ? Clock::time_point::max() : timers_.begin()->deadline;
      if (poller != nullptr) {
        pollerWatcher_ = &worker;
        worker.wokenByPoller = 0;
        lock.unlock();
        poller->wait(deadline);
        lock.lock();
        pollerWatcher_ = nullptr;
        leftPoller = true;
      } else {
        conditionWatcher_ = mainWorker ? nullptr : &worker;
        leftPoller = false;
        waitAsSleeper(lock, worker, watch_, deadline);
        conditionWatcher_ = nullptr;
      }
      watcher_.store(false, std::memory_order_relaxed);
    } else {
      reportIfEveryTaskBlocked();
      leftPoller = false;
      waitAsSleeper(lock, worker, idle_, Clock::time_point::max());
    }
    // Whichever sleeper wakes first takes the wake a pusher sent, and the
    // count of workers looking that came with it.
    if (wakesInFlight_ > 0) {
      --wakesInFlight_;
      endSleep(nullptr);
      lock.unlock();
      shareWokenByPoller(worker);
      return nullptr;
    }
  }
}

bool Scheduler::watchUnattended() {
  DescriptorPoller* poller = DescriptorPoller::existing();
  return (!timers_.empty() || (poller != nullptr && poller->anyWaiting())) && !watcher_.load(std::memory_order_relaxed);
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

void Scheduler::wakeOneSleeper() {
  // Every sleeper waits on idle_ but the main worker, on its slot, and the
  // watcher, in the poller or on watch_.
  bool mainWaits = mainSlot_.waitsHere();
  int onIdle = sleepingWorkers_.load() - (pollerWatcher_ != nullptr ? 1 : 0) - (conditionWatcher_ != nullptr ? 1 : 0) -
               (mainWaits ? 1 : 0);
  if (onIdle > 0) {
    idle_.notify_one();
  } else if (mainWaits) {
    mainSlot_.notify();
  } else if (pollerWatcher_ != nullptr) {
    DescriptorPoller::instance().interrupt();
  } else if (conditionWatcher_ != nullptr) {
    watch_.notify_one();
  }
}

void Scheduler::wakeWatcher() {
  // The watcher says where it waits in the hold of mutex_ in which it starts
  // waiting (the poller keeps an interrupt that comes before its wait), and
  // unsays it in the one in which it stops: under mutex_, a watcher is always
  // found where it waits.
  if (pollerWatcher_ != nullptr) {
    DescriptorPoller::instance().interrupt();
  } else if (conditionWatcher_ != nullptr) {
    watch_.notify_one();
  } else if (watcher_.load(std::memory_order_relaxed)) {
    mainSlot_.notify();
  } else {
    passWatch();  // it finds the timers unwatched and takes the watch
  }
}

void Scheduler::ensureDescriptorWatcher() {
  if (sleepingWorkers_.load() == 0 || watcher_.load(std::memory_order_relaxed) || watchOwed_.load()) {
    return;  // a worker going to sleep will see the waiter, or the debtor will
  }
  std::lock_guard lock(mutex_);
  if (!watcher_.load(std::memory_order_relaxed) && watchDebtor_ == nullptr) {
    passWatch();
  }
}

void Scheduler::payWatchDebt(Worker& worker) {
  worker.owesWatch = false;
  std::lock_guard lock(mutex_);
  if (watchDebtor_ == &worker) {
    forgetWatchDebt();
    if (watchUnattended()) {
      passWatch();
    }
  }
}

void Scheduler::forgetWatchDebt() {
  if (watchDebtor_ != nullptr) {
    watchDebtor_ = nullptr;
    watchOwed_.store(false);
  }
}

void Scheduler::passWatch() {
  if (!watchPassing_) {
    watchPassing_ = true;
    wakeOneSleeper();
  }
}

void Scheduler::shareWokenByPoller(Worker& worker) {
  if (std::exchange(worker.wokenByPoller, 0) > 1) {
    wakeWorkerIfNeeded();
    startThreadIfNeeded();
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
  DescriptorPoller* poller = DescriptorPoller::existing();
  Task* mainTask = mainSlot_.task();
  if (mainTask == nullptr || !mainTask->wake.blockedNow() || !timers_.empty() || !shared_.empty() ||
      (poller != nullptr && poller->anyWaiting()) || spinningWorkers_.load() != 0 ||
      sleepingWorkers_.load() != workersStarted || mainSlot_.offered()) {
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

void descriptorWatchBegins() {
  if (!exploring) {
    scheduler().ensureDescriptorWatcher();
  }
}

void descriptorWatchEnds() {}

}  // namespace runtime::detail
