// The worker loop and its queues.
//
// Every worker, the main thread included, runs the same loop: take a task,
// run it until it switches out, act on what it asked for.  A worker keeps
// three places of its own:
// - the hand-off slot: the task it woke last, which runs next, while what
//   its waker left it is still in cache (a task it displaces goes to the
//   deque).  Only the worker sees it, so two tasks that hand a value back and
//   forth stay together; after handOffLimit hand-offs in a row the woken
//   task goes behind the yielded ones instead, so such a pair cannot keep
//   the rest waiting;
// - the deque (work_stealing_deque.hpp) of the tasks it started or that
//   were displaced: newest first for the worker, so trees of tasks unfold
//   depth first; oldest first for idle workers, which steal from it without
//   a lock once it is marked backlogged (backlog_watch.hpp); when it is full,
//   the shared queue takes the task, with the deque's oldest half;
// - the yielded tasks, behind everything else, in order.  While a worker is
//   idle and other tasks wait here, a yielding task goes to the shared queue
//   instead, where the idle one finds it.
// Tasks started or woken by threads that are not workers go to the shared
// queue, and so do sleeping tasks whose deadline has passed.  Every
// fairnessInterval-th pick serves, in rotation, the shared queue, the yielded
// tasks and the oldest of the deque first, so nothing starves; the oldest of
// the deque only once it has waited oldestPatience such turns, since taking
// old tasks early would unfold trees breadth first, with a stack for every
// task started.  On the same turns, while no sleeper keeps the watch and the
// worker owes none, it polls the outside sources of wake-ups
// (timer_and_source_watch.hpp): while every worker is busy none waits
// there, and their reports would otherwise wait for one to run out of work.
//
// The main thread becomes the main worker when it first uses the runtime:
// its code so far is the main task, which runs only there, taken from its
// slot (main_task_slot.hpp); while it waits, the main thread runs the loop on
// a stack of its own.  Threads other than
// the main one that are not workers are thread-bound: they block their own
// thread when they park.

#include <sched.h>

#include <algorithm>
#include <memory>

#include "runtime/fault.hpp"
#include "runtime/src/exploration/exploration_hooks.hpp"
#include "runtime/src/platform/stack_overflow.hpp"
#include "runtime/src/scheduler.hpp"
#include "runtime/src/wake_source.hpp"
#include "runtime/src/worker_count.hpp"
#include "runtime/workers.hpp"

namespace runtime {
namespace detail {

bool exploring = false;

// Read through a function the compiler cannot inline, so that no thread's
// address is kept across a switch after which the task runs on another thread.
[[gnu::noinline]] Worker*& currentWorker() {
  thread_local Worker* worker = nullptr;
  return worker;
}

// Whether this thread has been asked whether it is the main thread, which
// becomes a worker the first time it uses the runtime.
[[gnu::noinline]] bool& threadLookedUp() {
  thread_local bool lookedUp = false;
  return lookedUp;
}

namespace {
// Zero for one worker per processor.  Read once, when the scheduler starts.
std::atomic<int> requestedWorkerCount{0};
std::atomic<bool> schedulerStarted{false};
}  // namespace

int processorCount() {
  cpu_set_t processors;
  if (::sched_getaffinity(0, sizeof processors, &processors) != 0) {
    return 1;
  }
  return std::max(1, CPU_COUNT(&processors));
}

// Never destroyed: workers may still run while the process exits.
Scheduler& scheduler() {
  static Scheduler* const instance = new Scheduler;
  return *instance;
}

Scheduler::Scheduler() {
  schedulerStarted.store(true);
  if (startExplorationIfRequested(*this)) {
    return;
  }
  // One place per worker there may be, the first the main thread's: a
  // pointer each, at most workerCountLimit of them.  The others stay empty
  // until their thread first starts: a record holds its worker's queue,
  // which a process on many processors that runs few tasks never needs.
  int requested = requestedWorkerCount.load();
  workers_.resize(static_cast<std::size_t>(requested > 0 ? requested : std::min(processorCount(), workerCountLimit)));
  workers_.front() = std::make_unique<Worker>();
  timerShardsUsed_ = std::min(workers_.size(), timerShardCount);
}

Worker* Scheduler::adoptMainThread() {
  Worker& worker = *workers_.front();
  auto* mainTask = new Task;
  detail::adoptCurrentContext(mainTask->context);
  worker.running = mainTask;
  detail::catchStackOverflowsOnThisThread();
  Stack loopStack = stacks.acquire();
  {
    std::lock_guard lock(mutex_);
    mainSlot_.adopt(*mainTask);
    loopStack_ = loopStack.bottom;
    worker.threadId = ::getpid();
  }
  detail::makeContext(worker.loop, loopStack.bottom, loopStack.top(), &Scheduler::mainLoopEntry, &worker);
  return &worker;
}

void Scheduler::makeRunnable(Task& task, Why why) {
  if (detail::exploring) {
    explorationTaskRunnable(task);
    return;
  }
  if (mainSlot_.holds(task)) {
    if (why == Why::Yielded) {
      mainSlot_.passOverOnce();  // only the main worker settles the main task
    }
    offerMainTask(task);
    return;
  }
  Worker* worker = currentWorker();
  if (worker == nullptr) {
    pushShared(task);
    return;
  }
  switch (why) {
    case Why::Woken:
      // Woken from the loop: by the sources that the worker waits in or
      // looks at, or while the task was still switching out to park.  The
      // worker may count as sleeping, and its slot is no queue that others
      // see.  It runs the task itself next, so it wakes nobody; only more
      // than one from the sources call for another worker
      // (shareWokenBySources).
      if (worker->running == nullptr) {
        if (!worker->ready.push(task)) {
          overflow(*worker, task);
        }
        ++worker->wokenBySources;
        return;
      }
      // The woken task runs next, while what its waker left it is warm; the
      // one it displaces can be stolen.
      if (worker->handOff == nullptr) {
        worker->handOff = &task;
        return;
      }
      {
        Task& displaced = *worker->handOff;
        worker->handOff = &task;
        pushReady(*worker, displaced);
      }
      return;
    case Why::Started:
      pushReady(*worker, task);
      return;
    case Why::Yielded:
      // Behind the others; where an idle worker can take it if there is one
      // and others wait here: alone, it runs next here anyway, and moving it
      // would only cost a wake and its cache.
      if (someWorkerIdle() && hasOtherWork(*worker)) {
        pushShared(task);
      } else {
        worker->yielded.pushBack(task);
      }
      return;
  }
}

void Scheduler::pushReady(Worker& worker, Task& task) {
  if (!worker.ready.push(task)) {
    overflow(worker, task);
    return;
  }
  // Its worker runs it when the running task waits; another worker takes it
  // if it waits long (backlog_watch.hpp), and a thread may start to be that
  // worker.
  oweBacklogLook();
  startThreadIfNeeded();
}

void Scheduler::settle(Worker& worker, Task& task) {
  switch (worker.after) {
    case After::Yield:
      makeRunnable(task, Why::Yielded);
      break;
    case After::Park:
      if (task.wake.settleParked()) {
        makeRunnable(task, Why::Woken);
      }
      break;
    case After::ParkUntil:
      addTimer(worker.wakeAt, task, worker.expiry);
      if (task.wake.settleParked()) {
        makeRunnable(task, Why::Woken);
      }
      break;
    case After::Sleep:
      addTimer(worker.wakeAt, task);
      break;
    case After::End:
      detail::destroyContext(task.context);
      keepStack(worker, task.stack);
      keepRecord(worker, task);
      break;
  }
}

void Scheduler::settleFirstSwitch(Worker& worker) {
  Task& first = *worker.running;
  worker.running = nullptr;
  settle(worker, first);
}

void Scheduler::run(Worker& worker, Task& task) {
  if (task.waitsForItsFirstRun()) {
    giveStack(task);
  }
  worker.running = &task;
  detail::switchContext(worker.loop, task.context);
  // Tasks may have yielded straight to one another meanwhile: the one that
  // switched back is the one running now.
  Task& last = *worker.running;
  worker.running = nullptr;
  settle(worker, last);
}

Task* Scheduler::takeForDirectYield(Worker& worker) {
  if (detail::exploring) {
    return nullptr;
  }
  // The pick that is due to serve the neglected queues is the loop's, and
  // so is every pick while a worker is idle, which the yielding task should
  // be given to.  The main task must never enter a queue, and waits for no
  // other.
  if ((worker.picks + 1) % fairnessInterval == 0 || someWorkerIdle() || worker.owesWatch ||
      mainSlot_.holds(*worker.running) || (isMainWorker(worker) && mainSlot_.offered())) {
    return nullptr;
  }
  ++worker.picks;
  Task* next = takeOwn(worker);
  if (next == nullptr) {
    return nullptr;
  }
  if (next->waitsForItsFirstRun()) {
    giveStack(*next);
  }
  Task& yielding = *worker.running;
  detail::checkStackOverflow(yielding.stack);
  worker.yielded.pushBack(yielding);
  worker.running = next;
  return next;
}

bool Scheduler::someWorkerIdle() const {
  return spinningWorkers_.load(std::memory_order_relaxed) + sleepingWorkers_.load(std::memory_order_relaxed) > 0;
}

void Scheduler::offerMainTask(Task& task) {
  if (mainSlot_.offer(task)) {
    std::lock_guard lock(mutex_);
    wakeMainWorker();
  }
}

void Scheduler::offerMainTaskLocked(Task& task) {
  if (mainSlot_.offer(task)) {
    wakeMainWorker();
  }
}

void Scheduler::wakeMainWorker() {
  if (watch_.inSources != nullptr && isMainWorker(*watch_.inSources)) {
    wakeSources().interrupt();
  } else {
    mainSlot_.notify();
  }
}

Task* Scheduler::takeMainTask(Worker& worker, Task* otherwise) {
  // Read first, as it is at every pick: the pick writes the slot, on the
  // line that every start and wake on every worker reads to tell the main
  // task.  A pass-over the pick would drop comes only with an offer, which
  // this very pick finds.
  if (!mainSlot_.offered()) {
    return otherwise;
  }
  Task* main = mainSlot_.takeForPick(otherwise != nullptr);
  if (main == nullptr) {
    return otherwise;
  }
  if (otherwise != nullptr) {
    putBack(worker, *otherwise);
  }
  return main;
}

void Scheduler::putBack(Worker& worker, Task& task) {
  if (worker.handOff == nullptr) {
    worker.handOff = &task;
  } else {
    pushReady(worker, task);
  }
}

Task* Scheduler::takeOwn(Worker& worker) {
  if (Task* task = worker.handOff) {
    worker.handOff = nullptr;
    // A bounded run of hand-offs: then the woken task goes behind the
    // others, so that two tasks that keep waking each other cannot keep the
    // rest of the queue waiting.
    if (++worker.handOffs <= handOffLimit) {
      return task;
    }
    worker.yielded.pushBack(*task);
  }
  worker.handOffs = 0;
  if (Task* task = worker.ready.pop()) {
    worker.foundEmpty = false;
    return task;
  }
  // Served to the end: not stuck, whatever it held since the last look.
  if (!worker.foundEmpty) {
    worker.foundEmpty = true;
    worker.emptied.store(worker.emptied.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (worker.backlogged.load(std::memory_order_relaxed)) {
      worker.backlogged.store(false, std::memory_order_relaxed);
    }
  }
  return worker.yielded.popFront();
}

Task* Scheduler::takeNeglected(Worker& worker, unsigned turn) {
  for (unsigned place = 0; place < 3; ++place) {
    Task* task = nullptr;
    switch ((turn + place) % 3) {
      case 0:
        task = takeShared(worker);
        break;
      case 1:
        task = worker.yielded.popFront();
        break;
      default:
        task = takeOldestIfStarved(worker);
        break;
    }
    if (task != nullptr) {
      return task;
    }
  }
  return nullptr;
}

Task* Scheduler::takeOldestIfStarved(Worker& worker) {
  std::int64_t oldest = worker.ready.stolen();
  if (oldest != worker.oldestSeen || worker.ready.empty()) {
    worker.oldestSeen = oldest;
    worker.turnsOldestWaited = 0;
    return nullptr;
  }
  if (++worker.turnsOldestWaited < oldestPatience) {
    return nullptr;
  }
  worker.turnsOldestWaited = 0;
  return worker.ready.steal();
}

Task* Scheduler::steal(Worker& thief, bool persistent) {
  std::size_t started = static_cast<std::size_t>(threadsStarted_.load(std::memory_order_acquire)) + 1;
  // Thieves start at different victims, so that they do not all contend for
  // the same one.
  std::size_t first = ++thief.steals;
  for (std::size_t i = 0; i < started; ++i) {
    Worker& victim = *workers_[(first + i) % started];
    if (&victim == &thief || !victim.backlogged.load(std::memory_order_relaxed)) {
      continue;
    }
    bool lost = false;
    if (Task* task = persistent ? victim.ready.steal() : victim.ready.stealOnce(lost)) {
      return task;
    }
  }
  return nullptr;
}

Task* Scheduler::findWork(Worker& worker, bool lookAtTimers) {
  ++worker.picks;
  Task* task = nullptr;
  if (worker.picks % fairnessInterval == 0) {
    // While no worker is idle, none waits in the sources: the tasks they
    // would wake get their turn here.
    pollSourcesIfUnwatched(worker);
    task = takeNeglected(worker, worker.picks / fairnessInterval);
  }
  if (task == nullptr) {
    task = takeOwn(worker);
  }
  if (task == nullptr) {
    task = takeShared(worker, lookAtTimers);
  }
  if (task == nullptr) {
    task = steal(worker, false);
  }
  if (isMainWorker(worker)) {
    task = takeMainTask(worker, task);
  }
  if (task != nullptr && worker.owesWatch) {  // checked here: a call on every pick costs a round trip
    payWatchDebtIfDue(worker);
  }
  return task;
}

[[noreturn]] void Scheduler::runLoop(Worker& worker, Task* task) {
  for (;;) {
    if (task == nullptr) {
      task = findWork(worker);
    }
    if (task == nullptr) {
      task = waitForWork(worker);
    }
    run(worker, *task);
    task = nullptr;
  }
}

void Scheduler::mainLoopEntry(void* argument) {
  detail::enterContext();
  auto& worker = *static_cast<Worker*>(argument);
  scheduler().settleFirstSwitch(worker);
  scheduler().runLoop(worker, nullptr);
}

}  // namespace detail

void setWorkerCount(int count) {
  detail::checkWorkerCount(count);
  if (detail::schedulerStarted.load()) {
    detail::fault("worker count set after the runtime started");
  }
  detail::requestedWorkerCount.store(count);
}

}  // namespace runtime
