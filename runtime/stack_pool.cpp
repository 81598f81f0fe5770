#include "stack_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include "fault.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define CONC_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CONC_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(CONC_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace runtime::detail {

namespace {

// A parked task may hold the only pointer to an object on its stack, which
// the leak checker must therefore scan.
void announce(const Stack& stack) {
#if defined(CONC_ADDRESS_SANITIZER)
  __lsan_register_root_region(stack.bottom, stack.size);
#else
  (void)stack;
#endif
}

// An ended task leaves its frames poisoned; the next task on the stack must
// not trip over them.
void unpoison(const Stack& stack) {
#if defined(CONC_ADDRESS_SANITIZER)
  __asan_unpoison_memory_region(stack.bottom, stack.size);
#else
  (void)stack;
#endif
}

void forget(const Stack& stack) {
#if defined(CONC_ADDRESS_SANITIZER)
  __lsan_unregister_root_region(stack.bottom, stack.size);
#else
  (void)stack;
#endif
}

char* reserve(std::size_t size) {
  void* mapping =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) {
    fault("out of memory for task stacks");
  }
  return static_cast<char*>(mapping);
}

}  // namespace

StackPool::StackPool(std::size_t stackSize)
    : stackSize_(stackSize), pageSize_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {}

Stack StackPool::acquire() {
  std::unique_lock lock(mutex_);
  if (!pooled_.empty()) {
    Stack stack = pooled_.back();
    pooled_.pop_back();
    pooledGuarded_ -= stack.guarded ? 1 : 0;
    lock.unlock();
    unpoison(stack);
    return stack;
  }
  Stack stack;
  if (guardedMapped_ < guardedBudget) {
    ++guardedMapped_;
    lock.unlock();
    stack = mapGuarded();
  } else {
    stack = cutFromSlab();
  }
  announce(stack);
  return stack;
}

Stack StackPool::mapGuarded() {
  char* mapping = reserve(pageSize_ + stackSize_);
  ::mprotect(mapping, pageSize_, PROT_NONE);
  return {mapping + pageSize_, stackSize_, true};
}

// mutex_ held.
Stack StackPool::cutFromSlab() {
  if (slabLeft_ == 0) {
    slabNext_ = reserve(stacksPerSlab * stackSize_);
    slabLeft_ = stacksPerSlab;
  }
  Stack stack{slabNext_, stackSize_, false};
  slabNext_ += stackSize_;
  --slabLeft_;
  return stack;
}

void StackPool::release(Stack stack) {
  std::unique_lock lock(mutex_);
  if (!stack.guarded || pooledGuarded_ < mostPooledGuarded) {
    pooled_.push_back(stack);
    pooledGuarded_ += stack.guarded ? 1 : 0;
    return;
  }
  --guardedMapped_;
  lock.unlock();
  forget(stack);
  ::munmap(stack.bottom - pageSize_, pageSize_ + stack.size);
}

void StackPool::releaseAll() {
  std::vector<Stack> released;
  std::unique_lock lock(mutex_);
  // Slab stacks keep their address space, which their slab shares, and only
  // give back their memory; guarded ones go entirely.
  std::erase_if(pooled_, [&](const Stack& stack) {
    if (stack.guarded) {
      released.push_back(stack);
      return true;
    }
    ::madvise(stack.bottom, stack.size, MADV_DONTNEED);
    return false;
  });
  pooledGuarded_ = 0;
  guardedMapped_ -= released.size();
  lock.unlock();
  for (const Stack& stack : released) {
    forget(stack);
    ::munmap(stack.bottom - pageSize_, pageSize_ + stack.size);
  }
}

}  // namespace runtime::detail
