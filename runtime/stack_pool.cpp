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

namespace {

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
    // An ended task leaves its frames poisoned for AddressSanitizer.
    CONC_UNPOISON(stack.bottom, stack.size);
    return stack;
  }
  if (guardedMapped_ < guardedBudget) {
    ++guardedMapped_;
    lock.unlock();
    return mapGuarded();
  }
  return cutFromSlab();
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
    ::munmap(stack.bottom - pageSize_, pageSize_ + stack.size);
  }
}

}  // namespace runtime::detail
