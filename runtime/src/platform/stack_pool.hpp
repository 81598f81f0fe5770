#pragma once
// StackPool: the stacks that lightweight tasks run on.
//
// A stack is reserved address space whose pages are committed only when first
// touched, but for its top page, which every task touches and which is
// committed when the stack is carved: a task that parks on a shallow stack
// costs one page.  Stacks are
// carved from slabs, mappings of many stacks each, and below every stack lies
// one page that no task touches unless it overflows.  A kernel that marks
// guard pages in the page table (Linux 6.13 and later) makes that page a
// guard page below every stack at no cost in mappings.  Elsewhere making it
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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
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
    std::size_t carved;     // stacks handed out from it so far
    std::size_t committed;  // stacks whose top page is committed, or is about to be
    bool guarded;           // every stack's guard page marked when it was made
  };

  // mutex_ held.  The stack comes unguarded unless its slab is guarded
  // whole: acquire() guards it, and commits the top pages of `toCommit`
  // stacks from it on.
  Stack carve(std::size_t& toCommit);
  // Guarded if its slab is guarded whole; any other guard is kept only in
  // the Stack handed out.
  Stack stackIn(const Slab& slab, std::size_t index) const;

  std::mutex mutex_;
  std::vector<Stack> pooledGuarded_;
  std::vector<Stack> pooledUnguarded_;
  std::vector<Slab> slabs_;
  std::size_t stackSize_;
  std::size_t pageSize_;
};

template <class Visit>
void StackPool::forEachInUse(Visit visit) {
  std::lock_guard lock(mutex_);
  std::vector<char*> pooled;
  for (const auto* stacks : {&pooledGuarded_, &pooledUnguarded_}) {
    for (const Stack& stack : *stacks) {
      pooled.push_back(stack.bottom);
    }
  }
  std::sort(pooled.begin(), pooled.end());
  for (const Slab& slab : slabs_) {
    for (std::size_t i = 0; i < slab.carved; ++i) {
      Stack stack = stackIn(slab, i);
      if (!std::binary_search(pooled.begin(), pooled.end(), stack.bottom)) {
        visit(stack);
      }
    }
  }
}

}  // namespace runtime::detail
