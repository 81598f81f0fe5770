#pragma once
// StackPool: the stacks that lightweight tasks run on.
//
// A stack is reserved address space whose pages are committed only when first
// touched.  The kernel caps how many mappings a process may hold (65,530 by
// default), and a stack with an inaccessible guard page below it, which turns
// an overflow into a fault instead of silent corruption, costs two.  So the
// first `guardedBudget` stacks get their own mapping and a guard page; past
// that, stacks are cut from slabs of many stacks per mapping, unguarded, so
// that a million tasks can be alive at once.
//
// Stacks of ended tasks wait in the pool for the next task.  releaseAll()
// gives the memory of every pooled stack back to the operating system.  All
// members may be called from any thread.

#include <cstddef>
#include <mutex>
#include <vector>

namespace runtime::detail {

struct Stack {
  char* bottom = nullptr;  // lowest usable address
  std::size_t size = 0;
  bool guarded = false;
  char* top() const { return bottom + size; }
};

class StackPool {
 public:
  explicit StackPool(std::size_t stackSize);
  Stack acquire();
  void release(Stack stack);
  void releaseAll();

 private:
  // Half of the kernel's default cap, leaving the rest to the heap and others.
  static constexpr std::size_t guardedBudget = 16384;
  static constexpr std::size_t stacksPerSlab = 64;
  // Every guarded stack is kept for reuse until releaseAll(): unmapping one
  // and mapping the next costs far more than the memory it holds.
  static constexpr std::size_t mostPooledGuarded = guardedBudget;

  Stack mapGuarded();
  Stack cutFromSlab();

  std::mutex mutex_;
  std::vector<Stack> pooled_;
  std::size_t pooledGuarded_ = 0;
  std::size_t guardedMapped_ = 0;
  char* slabNext_ = nullptr;  // the unused rest of the newest slab
  std::size_t slabLeft_ = 0;
  std::size_t stackSize_;
  std::size_t pageSize_;
};

}  // namespace runtime::detail
