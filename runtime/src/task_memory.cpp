// Task memory: records and stacks.
//
// A task's record, with room for a small closure, lives apart from any
// stack: a task started but not yet run holds no stack.  It takes one right
// before its first run (giveStack) and gives it back when it ends, to its
// worker, which keeps up to keptStackLimit for the next first runs, away from
// the pool's shared lock, and returns them before it sleeps.  A stack's top
// names its record, which is how the every-task-blocked report finds a
// parked task.  Records of ended tasks stay with their worker, up to
// spareRecordLimit, for the next tasks it starts; full lists of them go
// between workers (spare_blocks.hpp).  A task that asks for a larger stack
// gets one from a pool of its own power of two, made on first use.
#include <bit>
#include <cstdint>
#include <limits>
#include <new>

#include "runtime/fault.hpp"
#include "runtime/src/exploration/exploration_hooks.hpp"
#include "runtime/src/forked_child.hpp"
#include "runtime/src/scheduler.hpp"

namespace runtime::detail {

namespace {

// The top of a task's stack names its record; the task's frames start below.
constexpr std::size_t recordNameSize = 16;

Task** recordNameOn(const Stack& stack) { return reinterpret_cast<Task**>(stack.top() - recordNameSize); }

// A record, then its closure room.
constexpr std::size_t closureOffset =
    (sizeof(Task) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
constexpr std::size_t recordSize = closureOffset + closureRoom;

}  // namespace

Task* taskRecordOn(const Stack& stack) { return *recordNameOn(stack); }

void Scheduler::giveStack(Task& task) {
  std::size_t wanted = task.stack.size;
  task.stack = wanted <= stackSize ? takeStack() : poolFor(wanted).acquire();
  Task** name = recordNameOn(task.stack);
  *name = &task;
  makeContext(task.context, task.stack.bottom, name, &taskEntry, &task);
}

Stack Scheduler::takeStack() {
  Worker* worker = currentWorker();
  // Exploration keeps none: its report of blocked tasks comes without a sleep.
  if (worker == nullptr || worker->keptStackCount == 0 || detail::exploring) {
    return stacks.acquire();
  }
  Stack stack = worker->keptStacks[--worker->keptStackCount];
  StackPool::prepareForReuse(stack);
  return stack;
}

StackPool& Scheduler::poolFor(std::size_t size) {
  if (size <= stackSize) {
    return stacks;
  }
  std::size_t larger = 0;
  std::size_t classSize = 2 * stackSize;
  while (classSize < size && larger < largerStacks_.size()) {
    classSize *= 2;
    ++larger;
  }
  if (larger == largerStacks_.size() || classSize / 2 >= std::numeric_limits<std::size_t>::max() / 4) {
    fault("task stack size too large");
  }
  std::atomic<StackPool*>& slot = largerStacks_[larger];
  if (StackPool* pool = slot.load(std::memory_order_acquire)) {
    return *pool;
  }
  std::lock_guard lock(largerStacksMutex_);
  if (slot.load(std::memory_order_relaxed) == nullptr) {
    slot.store(new StackPool(classSize), std::memory_order_release);
  }
  return *slot.load(std::memory_order_relaxed);
}

void Scheduler::keepStack(Worker& worker, const Stack& stack) {
  if (stack.size > stackSize) {
    poolFor(stack.size).release(stack);
    return;
  }
  if (worker.keptStackCount == keptStackLimit || detail::exploring) {
    stacks.release(stack);
    return;
  }
  worker.keptStacks[worker.keptStackCount++] = stack;
}

void Scheduler::returnKeptStacks(Worker& worker) {
  while (worker.keptStackCount > 0) {
    stacks.release(worker.keptStacks[--worker.keptStackCount]);
  }
}

void* Scheduler::takeRecord() {
  Worker* worker = currentWorker();
  void* record = worker != nullptr ? worker->spareRecords.take(spareRecordBatches_) : nullptr;
  return record != nullptr ? record : ::operator new(recordSize);
}

void Scheduler::keepRecord(Worker& worker, Task& task) {
  task.~Task();
  worker.spareRecords.keep(&task, spareRecordBatches_);
}

void Scheduler::releaseSpareRecords(Worker& worker) { worker.spareRecords.release(spareRecordBatches_); }

void discardTask(Task* task) noexcept {
  task->releaseHeapClosure();
  if (Worker* worker = currentWorker()) {
    scheduler().keepRecord(*worker, *task);
  } else {
    task->~Task();
    ::operator delete(task);
  }
}

Task* createTask(std::size_t stackBytes, std::size_t closureSize, std::size_t closureAlignment, TaskEntry entry,
                 void** closure) {
  watchForForksAndRefuseChildren();
  Scheduler& tasks = scheduler();
  auto* task = new (tasks.takeRecord()) Task;
  task->entry = entry;
  if (closureSize <= closureRoom && closureAlignment <= alignof(std::max_align_t)) {
    task->closure = reinterpret_cast<char*>(task) + closureOffset;
  } else {
    try {
      task->closure = ::operator new (closureSize, std::align_val_t{closureAlignment});
    } catch (...) {
      discardTask(task);  // out of memory starts nothing, and keeps no record
      throw;
    }
    task->closureOnHeap = true;
    task->heapClosureAlignmentShift = static_cast<std::uint8_t>(std::countr_zero(closureAlignment));
  }
  if (exploring) {
    explorationTaskCreated(*task);
  }
  task->stack.size = stackBytes;
  *closure = task->closure;
  return task;
}

}  // namespace runtime::detail
