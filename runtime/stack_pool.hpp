#pragma once
// StackPool: the stacks that lightweight tasks run on.
//
// A stack is reserved address space whose pages are committed only when first
// touched.  The kernel caps how many mappings a process may hold (65,530 by
// default), and a stack with an inaccessible guard page below it, which turns
// an overflow into a fault instead of silent corruption, costs two.  So the
// first `guardedStackBudget` stacks get their own mapping and a guard page; past
// that, stacks are cut from slabs of many stacks per mapping, unguarded, so
// that a million tasks can be alive at once.
//
// What each kind guarantees (stack_overflow.hpp): an overflow of a guarded
// stack faults on its first access to the guard page, before it changes any
// other memory.  An unguarded stack has guard words in the last bytes of the
// stack below it (or of a page that starts its slab, for the first), kept in
// a page that the stack below touches anyway; an overflow is reported when
// the task next switches out or ends.
//
// Stacks of ended tasks wait in the pool for the next task.  releaseAll()
// gives the memory of every pooled stack back to the operating system.  All
// members may be called from any thread.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <vector>

namespace runtime::detail {

// How many stacks get their own mapping and a guard page: half of the
// kernel's default cap on mappings, leaving the rest to the heap and others.
// Tests lower it before the first task starts to reach the unguarded kind.
extern std::size_t guardedStackBudget;

struct Stack {
  char* bottom = nullptr;  // lowest usable address; guard words lie just below if unguarded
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

  // Calls visit(stack) for every stack handed out and not released since;
  // for a report, while no stack changes hands.
  template <class Visit>
  void forEachInUse(Visit visit);

 private:
  static constexpr std::size_t stacksPerSlab = 64;

  Stack mapGuarded();
  Stack cutFromSlab();
  Stack slabStack(char* bottom) const;

  std::mutex mutex_;
  std::vector<Stack> pooled_;
  std::size_t pooledGuarded_ = 0;
  std::size_t guardedMapped_ = 0;
  std::vector<char*> guardedStacks_;  // bottoms of every guarded stack mapped
  std::vector<char*> slabs_;          // where each slab's first stack begins
  char* slabNext_ = nullptr;          // the unused rest of the newest slab
  std::size_t slabLeft_ = 0;
  std::size_t stackSize_;
  std::size_t pageSize_;
};

template <class Visit>
void StackPool::forEachInUse(Visit visit) {
  std::lock_guard lock(mutex_);
  std::vector<char*> pooled;
  for (const Stack& stack : pooled_) {
    pooled.push_back(stack.bottom);
  }
  std::sort(pooled.begin(), pooled.end());
  auto inUse = [&](char* bottom) { return !std::binary_search(pooled.begin(), pooled.end(), bottom); };
  for (char* bottom : guardedStacks_) {
    if (inUse(bottom)) {
      visit(Stack{bottom, stackSize_, true});
    }
  }
  for (char* slab : slabs_) {
    for (std::size_t i = 0; i < stacksPerSlab; ++i) {
      char* bottom = slab + i * stackSize_;
      if (bottom == slabNext_) {
        break;  // the newest slab is cut up to here
      }
      if (inUse(bottom)) {
        visit(slabStack(bottom));
      }
    }
  }
}

}  // namespace runtime::detail
