#pragma once
// StackPool: the stacks that lightweight tasks run on.
//
// Each stack is its own mapping with an inaccessible guard page below it, so
// that an overflow faults instead of overwriting a neighbour; pages are
// committed only when first touched.  The kernel caps the number of mappings
// a process may hold; past that cap a stack comes without its guard page
// rather than not at all.  Stacks of ended tasks wait in the pool for the
// next task; releaseAll() gives the pooled ones back to the operating system.
// All members may be called from any thread.

#include <cstddef>
#include <mutex>
#include <vector>

namespace runtime::detail {

struct Stack {
  char* bottom = nullptr;  // lowest usable address
  std::size_t size = 0;
  char* top() const { return bottom + size; }
};

class StackPool {
 public:
  explicit StackPool(std::size_t stackSize);
  Stack acquire();
  void release(Stack stack);
  void releaseAll();

 private:
  static constexpr std::size_t mostPooled = 1024;

  std::mutex mutex_;
  std::vector<Stack> pooled_;
  std::size_t stackSize_;
  std::size_t guardSize_;
};

}  // namespace runtime::detail
