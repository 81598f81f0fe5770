// The task operations on the lightweight layer: what a task calls to start
// others, switch, park, be woken, sleep and end, and the live count and
// collection.  A task leaves its worker only through switchOut(), which
// records what is to become of it (After); the worker's loop
// (worker_loop.cpp) acts on the record once the task is off its stack.
// Threads that are not workers, other than the main thread, are
// thread-bound: they block their own thread when they park.
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "runtime/collect.hpp"
#include "runtime/deadline.hpp"
#include "runtime/parking.hpp"
#include "runtime/sleep.hpp"
#include "runtime/src/exploration/exploration_hooks.hpp"
#include "runtime/src/platform/stack_overflow.hpp"
#include "runtime/src/scheduler.hpp"
#include "runtime/task_group.hpp"

namespace runtime {
namespace detail {

struct ThreadBoundTask : Task {
  ThreadBoundTask() { threadBound = true; }
};

[[gnu::noinline]] Task& threadTask() {
  thread_local ThreadBoundTask task;
  return task;
}

bool onMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

// The calling thread's worker, if it is one.  The main thread becomes one
// the first time it asks; other threads that are not workers are
// thread-bound.
Worker* thisWorker() {
  Scheduler& tasks = scheduler();  // under exploration, this makes the calling thread a worker
  Worker*& worker = currentWorker();
  if (worker == nullptr && !threadLookedUp()) {
    threadLookedUp() = true;
    if (!detail::exploring && onMainThread()) {
      worker = tasks.adoptMainThread();
    }
  }
  return worker;
}

// Switches from the running lightweight task to its worker's loop.
void switchOut(After after, Clock::time_point wakeAt = {}, Expiry* expiry = nullptr) {
  Worker& worker = *currentWorker();
  detail::checkStackOverflow(worker.running->stack);
  worker.after = after;
  worker.wakeAt = wakeAt;
  worker.expiry = expiry;
  detail::switchContext(worker.running->context, worker.loop, after == After::End);
}

void countEndOfRunningTask() noexcept {
  currentWorker()->running->endCounted = true;
  scheduler().live.ended();
}

void taskEntry(void* argument) {
  detail::enterContext();
  Task& task = *static_cast<Task*>(argument);
  task.entry(task.closure);
  task.releaseHeapClosure();
  if (!task.endCounted) {
    scheduler().live.ended();
  }
  switchOut(After::End);
}

const Stack* runningTaskStack() noexcept {
  Worker* worker = currentWorker();
  if (worker == nullptr || worker->running == nullptr) {
    return nullptr;
  }
  // The only running task without a stack of ours is the main task.
  return worker->running->stack.bottom != nullptr ? &worker->running->stack : mainThreadStack();
}

void launch(Task* task) {
  Scheduler& tasks = scheduler();
  tasks.live.started();
  thisWorker();  // the main thread's first start makes it a worker
  tasks.makeRunnable(*task, Why::Started);
  switchPoint();
}

void explorationSwitch() {
  if (!currentTask().threadBound) {
    switchOut(After::Yield);
  }
}

}  // namespace detail

const TaskGroup*& detail::groupOf(Task& task) { return task.group; }

Task& currentTask() {
  detail::Worker* worker = detail::thisWorker();
  return worker != nullptr ? *worker->running : detail::threadTask();
}

void park(detail::WaitReason reason) {
  Task& task = currentTask();
  task.waitingOn = reason;
  if (task.threadBound) {
    if (task.wake.announceBlock()) {
      task.wake.blockThread();
    }
    return;
  }
  if (task.wake.consumeWake()) {
    return;
  }
  detail::switchOut(detail::After::Park);
  task.wake.resumed();
}

void parkUntil(detail::Clock::time_point deadline, Expiry& expiry) {
  Task& task = currentTask();
  if (task.threadBound) {
    task.wake.blockThreadUntil(deadline, expiry);
    return;
  }
  if (task.wake.consumeWake()) {
    return;
  }
  detail::switchOut(detail::After::ParkUntil, deadline, &expiry);
  task.wake.resumed();
  detail::scheduler().withdrawTimer(task, deadline);
}

detail::Clock::time_point now() { return detail::scheduler().now(); }

void unpark(Task& task) {
  // A waker that overran its stack may hold a corrupted task: report that
  // first.  A worker's loop wakes tasks too, for the descriptors it watches.
  detail::Worker* worker = detail::thisWorker();
  if (worker == nullptr || worker->running != nullptr) {
    detail::checkStackOverflow(currentTask().stack);
  }
  if (task.threadBound) {
    task.wake.wakeThread();
  } else if (task.wake.notify()) {
    detail::scheduler().makeRunnable(task, detail::Why::Woken);
  }
}

void yield() {
  detail::Worker* worker = detail::thisWorker();
  if (worker == nullptr && currentTask().threadBound) {
    std::this_thread::yield();
    return;
  }
  if (worker != nullptr) {
    Task& yielding = *worker->running;
    if (Task* next = detail::scheduler().takeForDirectYield(*worker)) {
      // The last call, so that it compiles to a jump: a frame left open here
      // would return mispredicted each time a task resumes (see context.hpp).
      detail::switchContext(yielding.context, next->context);
      return;
    }
  }
  if (detail::exploring) {
    detail::explorationTaskYields(*worker->running);
  }
  detail::switchOut(detail::After::Yield);
}

void sleepUntil(detail::Clock::time_point deadline) {
  if (currentTask().threadBound) {
    std::this_thread::sleep_until(deadline);
  } else {
    detail::switchOut(detail::After::Sleep, deadline);
  }
}

void sleepFor(std::chrono::nanoseconds duration) {
  if (currentTask().threadBound) {
    std::this_thread::sleep_for(duration);
  } else {
    detail::switchOut(detail::After::Sleep, deadlineAfter(duration));
  }
}

int liveTasks() {
  switchPoint();
  return detail::scheduler().live.count();
}

void collect() {
  switchPoint();
  detail::Scheduler& tasks = detail::scheduler();
  if (detail::Worker* worker = detail::currentWorker()) {
    tasks.returnKeptStacks(*worker);
    tasks.releaseSpareRecords(*worker);
  }
  detail::releaseSpareJoinStates();
  tasks.forEachPool([](detail::StackPool& pool) { pool.releaseAll(); });
  ::malloc_trim(0);
}

}  // namespace runtime
