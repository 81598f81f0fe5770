// The thread-per-task layer: every task runs on an OS thread of its own and
// blocks that thread when it parks.  It is the yardstick for the lightweight
// layer and a second implementation for the facility tests to run against.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <thread>

#include "collect.hpp"
#include "parking.hpp"
#include "sleep.hpp"
#include "task.hpp"
#include "timed_parking.hpp"
#include "wake_word.hpp"

namespace runtime {

struct Task {
  detail::WakeWord wake;
  detail::TaskEntry entry = nullptr;
  void* closure = nullptr;
  std::align_val_t alignment{alignof(Task)};
};

namespace detail {
bool exploring = false;
}

namespace {

std::atomic<int> live{1};

Task*& currentSlot() {
  thread_local Task* task = nullptr;
  return task;
}

void runTask(Task* task) {
  currentSlot() = task;
  task->entry(task->closure);
  live.fetch_sub(1, std::memory_order_relaxed);
  currentSlot() = nullptr;
  std::align_val_t alignment = task->alignment;
  task->~Task();
  ::operator delete(task, alignment);
}

}  // namespace

namespace detail {

Task* createTask(std::size_t closureSize, std::size_t closureAlignment, TaskEntry entry, void** closure) {
  std::size_t alignment = std::max(alignof(Task), closureAlignment);
  std::size_t closureOffset = (sizeof(Task) + closureAlignment - 1) / closureAlignment * closureAlignment;
  void* memory = ::operator new (closureOffset + closureSize, std::align_val_t{alignment});
  Task* task = new (memory) Task;
  task->alignment = std::align_val_t{alignment};
  task->entry = entry;
  task->closure = static_cast<char*>(memory) + closureOffset;
  *closure = task->closure;
  return task;
}

void launch(Task* task) {
  live.fetch_add(1, std::memory_order_relaxed);
  // Detached: the thread library reclaims the thread the moment it ends.
  std::thread(runTask, task).detach();
}

void explorationSwitch() {}

std::uint64_t explorationRandom() { return 0; }  // never called: nothing explores here

}  // namespace detail

Task& currentTask() {
  Task*& task = currentSlot();
  if (task == nullptr) {
    thread_local Task own;
    task = &own;
  }
  return *task;
}

void park() { currentTask().wake.blockThread(); }

void parkUntil(std::chrono::steady_clock::time_point deadline, Expiry& expiry) {
  currentTask().wake.blockThreadUntil(deadline, expiry);
}

std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

void unpark(Task& task) { task.wake.wakeThread(); }

void yield() { std::this_thread::yield(); }

void sleepFor(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

int liveTasks() { return live.load(std::memory_order_relaxed); }

void collect() { ::malloc_trim(0); }

}  // namespace runtime
