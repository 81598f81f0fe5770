#pragma once
// StackPool: the stacks that lightweight tasks run on.
//
// A stack is reserved address space whose pages are committed only when first
// touched, its top page by its first task's first frame: a task that parks on
// a shallow stack costs one page.  Committing top pages ahead by system call
// (MADV_POPULATE_WRITE, a range per page) cost more per page than the page
// fault of that first touch.  Stacks are carved from slabs, mappings of many
// stacks each, and below every stack lies one page that no task touches
// unless it overflows.  A kernel that marks guard pages in the page table
// (Linux 6.13 and later) makes that page a guard page below every stack at no
// cost in mappings.  Elsewhere making it
// inaccessible with mprotect splits the slab, two more mappings per stack,
// and the kernel caps how many a process may hold
// (/proc/sys/vm/max_map_count): so the first `guardedStackBudget` stacks of
// the process get a guard page; past that, the page stays ordinary,
// untouched memory that the task layer watches instead, so that a million
// tasks can be alive at once.
//
// What each kind guarantees (stack_overflow.hpp): an overflow of a guarded
// stack faults on its first access to the guard page, before it changes any
// other memory.  An overflow of an unguarded stack touches its page below
// just the same, and is reported when the task next switches out or ends.
//
// Stacks of ended tasks wait in the pool for the next task, guarded ones
// first.  releaseAll() gives the memory of every pooled stack back to the
// operating system and keeps its address space.  All members may be called
// from any thread.
//
// Any thread may give a stack back or carve a slab, and the pool allocates
// nothing from the heap there: a worker thread's first allocation made it a
// malloc arena of its own, pages it kept for good.  So a pooled stack waits
// on a list threaded through its own top words, which its last task touched
// and which therefore cost nothing; a list beside the stacks grew by a Stack
// for each, just when a burst of ended tasks held the most memory.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace runtime::detail {

// How many stacks, across every pool, get a guard page.  Until a test lowers
// it before the first task starts: all, where the kernel marks guard pages;
// elsewhere as many as three eighths of the process's mapping limit allow:
// each costs two mappings, and a quarter of the limit is left to the heap,
// threads, libraries, and the slabs themselves.
inline constexpr std::size_t budgetFromMappingLimit = SIZE_MAX;
extern std::size_t guardedStackBudget;

struct Stack {
  char* bottom = nullptr;  // lowest usable address; the page below is never touched
  std::size_t size = 0;
  bool guarded = false;
  char* top() const { return bottom + size; }
};

class StackPool {
 public:
  explicit StackPool(std::size_t stackSize);
  Stack acquire();
  // For a stack that its holder keeps for another task instead of releasing
  // it: what acquire() does to a pooled stack before handing it out.
  static void prepareForReuse(const Stack& stack);
  void release(Stack stack);
  void releaseAll();

  // Stacks handed out by every pool and not released since.
  static std::size_t stacksInUse();

  // Calls visit(stack) for every stack handed out and not released since,
  // with its bounds only; for a report, while no stack changes hands.
  template <class Visit>
  void forEachInUse(Visit visit);

 private:
  struct Slab {
    char* first;  // the page below its first stack
    std::size_t capacity;
    std::size_t carved;  // stacks handed out from it so far
    bool guarded;        // every stack's guard page marked when it was made
  };
  // Slab records in blocks that never move: the first inside the pool, which
  // is all a program of a few thousand stacks needs, the next ones in
  // mappings of their own.
  struct SlabBlock {
    static constexpr std::size_t capacity = 96;
    std::array<Slab, capacity> slabs;
    std::size_t count = 0;
    SlabBlock* next = nullptr;
  };
  // The top words of a pooled stack that still holds its memory.
  struct PooledStack {
    PooledStack* next;
  };

  // mutex_ held.  The stack comes unguarded unless its slab is guarded
  // whole: acquire() guards it.
  Stack carve();
  void addSlab(const Slab& slab);
  // Guarded if its slab is guarded whole; any other guard is kept only in
  // the Stack handed out.
  Stack stackIn(const Slab& slab, std::size_t index) const;
  // mutex_ held.  Empty if no stack waits in the pool.
  std::optional<Stack> takePooled();
  static PooledStack* pooledOn(const Stack& stack) {
    return reinterpret_cast<PooledStack*>(stack.top() - sizeof(PooledStack));
  }
  Stack stackUnder(PooledStack* pooled, bool guarded) const {
    return {reinterpret_cast<char*>(pooled + 1) - stackSize_, stackSize_, guarded};
  }

  std::mutex mutex_;
  PooledStack* pooledGuarded_ = nullptr;
  PooledStack* pooledUnguarded_ = nullptr;
  // Pooled stacks whose memory releaseAll() gave back: a list through them
  // would commit their top pages again, and a record for each would keep
  // heap in proportion to the most stacks ever pooled.  So they are kept as
  // runs of neighbours, which are fewer than the stacks still in use plus
  // the slabs.  Each list is sorted by address, and a stack is taken from
  // the top of its last run.
  struct ReleasedRun {
    char* bottom;  // of the run's lowest stack
    std::size_t count;
  };
  std::vector<ReleasedRun> releasedGuarded_;
  std::vector<ReleasedRun> releasedUnguarded_;
  SlabBlock firstSlabs_;
  SlabBlock* lastSlabs_ = &firstSlabs_;
  std::size_t stackSize_;
  std::size_t pageSize_;
};

template <class Visit>
void StackPool::forEachInUse(Visit visit) {
  std::lock_guard lock(mutex_);
  std::vector<char*> pooled;
  for (bool guarded : {true, false}) {
    for (PooledStack* stack = guarded ? pooledGuarded_ : pooledUnguarded_; stack != nullptr; stack = stack->next) {
      pooled.push_back(stackUnder(stack, guarded).bottom);
    }
  }
  for (const auto* runs : {&releasedGuarded_, &releasedUnguarded_}) {
    for (const ReleasedRun& run : *runs) {
      for (std::size_t i = 0; i < run.count; ++i) {
        pooled.push_back(run.bottom + i * (pageSize_ + stackSize_));
      }
    }
  }
  std::sort(pooled.begin(), pooled.end());
  for (const SlabBlock* block = &firstSlabs_; block != nullptr; block = block->next) {
    for (std::size_t slab = 0; slab < block->count; ++slab) {
      for (std::size_t i = 0; i < block->slabs[slab].carved; ++i) {
        Stack stack = stackIn(block->slabs[slab], i);
        if (!std::binary_search(pooled.begin(), pooled.end(), stack.bottom)) {
          visit(stack);
        }
      }
    }
  }
}

}  // namespace runtime::detail
