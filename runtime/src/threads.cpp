// The thread-per-task layer: every task runs on an OS thread of its own and
// blocks that thread when it parks.  It is the yardstick for the lightweight
// layer and a second implementation for the facility tests to run against.
//
// Every task blocked: `unblocked` counts the tasks, the main task included,
// that are neither parked nor ended.  A park subtracts one and the unpark
// paired with it adds one, whichever comes first, and a task that wakes
// another is itself unblocked while it does, so the count reaches zero only
// when no task can ever be woken by another (DESIGN.md).
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/collect.hpp"
#include "runtime/fault.hpp"
#include "runtime/parking.hpp"
#include "runtime/sleep.hpp"
#include "runtime/src/blocked_tasks.hpp"
#include "runtime/src/blocking_pool.hpp"
#include "runtime/src/forked_child.hpp"
#include "runtime/src/wake_source.hpp"
#include "runtime/src/wake_word.hpp"
#include "runtime/src/worker_count.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timed_parking.hpp"
#include "runtime/workers.hpp"

namespace runtime {

struct Task {
  detail::WakeWord wake;
  detail::TaskEntry entry = nullptr;
  void* closure = nullptr;
  std::align_val_t alignment{alignof(Task)};
  std::size_t stackSize = 0;     // asked for; 0 for the system's default
  detail::WaitReason waitingOn;  // while parked
  bool endCounted = false;       // by countEndOfRunningTask()
  Task* olderLive = nullptr;     // started tasks that have not ended
  Task* newerLive = nullptr;
  const TaskGroup* group = nullptr;  // that started it, if one did
};

namespace detail {
bool exploring = false;
}

namespace {

std::atomic<int> live{1};
std::atomic<int> unblocked{1};

// What a report of blocked tasks needs.
struct Registry {
  std::mutex mutex;
  Task* newestLive = nullptr;
  Task* mainTask = nullptr;  // once the main thread parks
  // The main thread and every task thread not yet seen gone.
  std::vector<pid_t> threads{::getpid()};
  std::size_t threadsAfterPrune = 1;

  void link(Task& task) {
    task.olderLive = newestLive;
    if (newestLive != nullptr) {
      newestLive->newerLive = &task;
    }
    newestLive = &task;
  }

  void unlink(Task& task) {
    if (task.olderLive != nullptr) {
      task.olderLive->newerLive = task.newerLive;
    }
    if (task.newerLive != nullptr) {
      task.newerLive->olderLive = task.olderLive;
    } else {
      newestLive = task.olderLive;
    }
  }

  // Keeps the threads that still exist; true if no other thread does.  The
  // pool's threads for blocking work are the runtime's own too.
  bool pruneThreads() {
    std::vector<pid_t> own = threads;
    detail::addBlockingThreads(own);
    std::vector<pid_t> listed;
    bool onlyOwn = detail::onlyTheseThreadsRun(own, &listed);
    std::sort(listed.begin(), listed.end());
    std::erase_if(threads, [&](pid_t thread) { return !std::binary_search(listed.begin(), listed.end(), thread); });
    threadsAfterPrune = threads.size();
    return onlyOwn;
  }
};

// Never destroyed: task threads may still use it while the process exits.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

// Called by whoever brought `unblocked` to zero.
void reportIfEveryTaskBlocked() {
  Registry& tasks = registry();
  std::lock_guard lock(tasks.mutex);
  // Blocking work may yet wake its caller, and so may a thread the runtime
  // did not start.  Work in flight first: once it reads none, the caller's
  // wake shows in `unblocked`.  Such a thread takes one off as it parks that
  // it never added, so the count may touch zero while a task runs; by the
  // time the thread is seen gone it may have woken a task: so the count is
  // read again.
  if (detail::blockingWorkInFlight() != 0 || unblocked.load() != 0 || !tasks.pruneThreads() || unblocked.load() != 0) {
    return;
  }
  detail::BlockedTasksReport report;
  if (tasks.mainTask != nullptr) {
    report.add(true, tasks.mainTask->waitingOn);
  }
  for (Task* task = tasks.newestLive; task != nullptr; task = task->olderLive) {
    report.add(false, task->waitingOn);
  }
  report.finish();
}

void becomeBlocked() {
  if (unblocked.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    reportIfEveryTaskBlocked();
  }
}

Task*& currentSlot() {
  thread_local Task* task = nullptr;
  return task;
}

}  // namespace

void detail::countEndOfRunningTask() noexcept {
  currentSlot()->endCounted = true;
  live.fetch_sub(1, std::memory_order_relaxed);
}

namespace {

void* runTask(void* started) {
  auto* task = static_cast<Task*>(started);
  currentSlot() = task;
  {
    std::lock_guard lock(registry().mutex);
    registry().threads.push_back(::gettid());
  }
  task->entry(task->closure);
  if (!task->endCounted) {
    live.fetch_sub(1, std::memory_order_relaxed);
  }
  {
    std::lock_guard lock(registry().mutex);
    registry().unlink(*task);
  }
  becomeBlocked();  // ended, which blocks it for good
  currentSlot() = nullptr;
  detail::discardTask(task);  // its record, as a task never launched gives it back
  return nullptr;
}

// The thread library keeps its record of a thread and the thread's
// thread-locals at the top of the thread's stack, out of the size asked for.
constexpr std::size_t threadLibraryReserve = 64 * 1024;

// Detached: the thread library reclaims the thread the moment it ends.  Its
// stack is the system's default unless the task asked for more than that
// leaves it.
void startThread(Task* task) {
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  std::size_t systemDefault = 0;
  ::pthread_attr_getstacksize(&attributes, &systemDefault);
  if (task->stackSize != 0) {
    auto pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (task->stackSize > SIZE_MAX - threadLibraryReserve - pageSize) {
      detail::fault("task stack size too large");
    }
    std::size_t needed = (task->stackSize + threadLibraryReserve + pageSize - 1) / pageSize * pageSize;
    if (needed > systemDefault) {
      ::pthread_attr_setstacksize(&attributes, needed);
    }
  }
  pthread_t thread;
  int error = ::pthread_create(&thread, &attributes, runTask, task);
  ::pthread_attr_destroy(&attributes);
  // Too late to throw: the task counts as live and unblocked, and its body
  // is in it, which only its own thread could destroy.
  if (error != 0) {
    detail::fault("no thread for a task");
  }
}

}  // namespace

namespace detail {

Task* createTask(std::size_t stackSize, std::size_t closureSize, std::size_t closureAlignment, TaskEntry entry,
                 void** closure) {
  watchForForksAndRefuseChildren();
  std::size_t alignment = std::max(alignof(Task), closureAlignment);
  std::size_t closureOffset = (sizeof(Task) + closureAlignment - 1) / closureAlignment * closureAlignment;
  void* memory = ::operator new (closureOffset + closureSize, std::align_val_t{alignment});
  Task* task = new (memory) Task;
  task->alignment = std::align_val_t{alignment};
  task->stackSize = stackSize;
  task->entry = entry;
  task->closure = static_cast<char*>(memory) + closureOffset;
  *closure = task->closure;
  return task;
}

void discardTask(Task* task) noexcept {
  std::align_val_t alignment = task->alignment;
  task->~Task();
  ::operator delete(task, alignment);
}

void launch(Task* task) {
  live.fetch_add(1, std::memory_order_relaxed);
  unblocked.fetch_add(1, std::memory_order_relaxed);
  {
    Registry& tasks = registry();
    std::lock_guard lock(tasks.mutex);
    tasks.link(*task);
    // Ended threads linger in the list until seen gone; look now and then.
    if (tasks.threads.size() > 2 * tasks.threadsAfterPrune + 64) {
      tasks.pruneThreads();
    }
  }
  startThread(task);
}

// One thread waits in the outside sources for every task waiting on one; it
// is the runtime's own, and a task waiting on a source is not blocked.
void outsideWaitBegins() {
  static std::once_flag started;
  std::call_once(started, [] {
    try {
      std::thread([] {
        {
          std::lock_guard lock(registry().mutex);
          registry().threads.push_back(::gettid());
        }
        for (;;) {
          wakeSources().wait(std::chrono::steady_clock::time_point::max());
        }
      }).detach();
    } catch (const std::system_error&) {
      fault("no thread to wait on outside sources of wake-ups");
    }
  });
  unblocked.fetch_add(1, std::memory_order_acq_rel);
}

void outsideWaitEnds() { becomeBlocked(); }

void explorationSwitch() {}

std::uint64_t explorationRandom() { return 0; }  // never called: nothing explores here

}  // namespace detail

const TaskGroup*& detail::groupOf(Task& task) { return task.group; }

Task& currentTask() {
  Task*& task = currentSlot();
  if (task == nullptr) {
    thread_local Task own;
    task = &own;
  }
  return *task;
}

void park(detail::WaitReason reason) {
  detail::refuseForkedChild();
  Task& task = currentTask();
  task.waitingOn = reason;
  thread_local const bool mainThread = ::gettid() == ::getpid();
  if (mainThread) {
    std::lock_guard lock(registry().mutex);
    registry().mainTask = &task;
  }
  bool block = task.wake.announceBlock();
  becomeBlocked();
  if (block) {
    task.wake.blockThread();
  }
}

// A task that waits for a deadline is not blocked: the deadline frees it.
// The unpark that may free it first still adds one, so it takes that back.
void parkUntil(std::chrono::steady_clock::time_point deadline, Expiry& expiry) {
  if (currentTask().wake.blockThreadUntil(deadline, expiry)) {
    unblocked.fetch_sub(1, std::memory_order_acq_rel);
  }
}

std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

void unpark(Task& task) {
  unblocked.fetch_add(1, std::memory_order_acq_rel);
  task.wake.wakeThread();
}

void yield() { std::this_thread::yield(); }

void sleepFor(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }
void sleepUntil(std::chrono::steady_clock::time_point deadline) { std::this_thread::sleep_until(deadline); }

// Every task is a thread of its own: there are no workers to count, but a
// count that faults on the other layers faults here too.
void setWorkerCount(int count) { detail::checkWorkerCount(count); }

int liveTasks() { return live.load(std::memory_order_relaxed); }

void collect() {
  detail::releaseSpareJoinStates();
  ::malloc_trim(0);
}

}  // namespace runtime
