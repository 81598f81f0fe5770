#include "stack_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include "fault.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define CONC_UNPOISON(address, size) __asan_unpoison_memory_region(address, size)
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define CONC_UNPOISON(address, size) __asan_unpoison_memory_region(address, size)
#endif
#endif
#ifndef CONC_UNPOISON
#define CONC_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace runtime::detail {

StackPool::StackPool(std::size_t stackSize)
    : stackSize_(stackSize), guardSize_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {}

Stack StackPool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!pooled_.empty()) {
      Stack stack = pooled_.back();
      pooled_.pop_back();
      // An ended task leaves its frames poisoned for AddressSanitizer.
      CONC_UNPOISON(stack.bottom, stack.size);
      return stack;
    }
  }
  void* mapping = ::mmap(nullptr, guardSize_ + stackSize_, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) {
    fault("out of memory for task stacks");
  }
  // Fails only at the kernel's cap on mappings: the stack then goes unguarded.
  ::mprotect(mapping, guardSize_, PROT_NONE);
  return {static_cast<char*>(mapping) + guardSize_, stackSize_};
}

void StackPool::release(Stack stack) {
  {
    std::lock_guard lock(mutex_);
    if (pooled_.size() < mostPooled) {
      pooled_.push_back(stack);
      return;
    }
  }
  ::munmap(stack.bottom - guardSize_, guardSize_ + stack.size);
}

void StackPool::releaseAll() {
  std::vector<Stack> released;
  {
    std::lock_guard lock(mutex_);
    released.swap(pooled_);
  }
  for (const Stack& stack : released) {
    ::munmap(stack.bottom - guardSize_, guardSize_ + stack.size);
  }
}

}  // namespace runtime::detail
