#include "stack_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "fault.hpp"
#include "sanitizers.hpp"
#include "stack_overflow.hpp"

#if defined(CONC_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace runtime::detail {

std::size_t guardedStackBudget = 16384;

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

void StackPool::prepareForReuse(const Stack& stack) { unpoison(stack); }

Stack StackPool::acquire() {
  std::unique_lock lock(mutex_);
  if (!pooled_.empty()) {
    Stack stack = pooled_.back();
    pooled_.pop_back();
    pooledGuarded_ -= stack.guarded ? 1 : 0;
    lock.unlock();
    unpoison(stack);
    if (!stack.guarded) {
      writeGuardWords(stack);  // a collection may have taken them away
    }
    return stack;
  }
  Stack stack;
  if (guardedMapped_ < guardedStackBudget) {
    ++guardedMapped_;
    lock.unlock();
    stack = mapGuarded();
    lock.lock();
    guardedStacks_.push_back(stack.bottom);
    lock.unlock();
  } else {
    stack = cutFromSlab();
    writeGuardWords(stack);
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
    // The leading page holds only the guard words of the first stack.
    slabNext_ = reserve(pageSize_ + stacksPerSlab * stackSize_) + pageSize_;
    slabLeft_ = stacksPerSlab;
    slabs_.push_back(slabNext_);
  }
  Stack stack = slabStack(slabNext_);
  slabNext_ += stackSize_;
  --slabLeft_;
  return stack;
}

Stack StackPool::slabStack(char* bottom) const {
  // The top of its space holds the guard words of the next stack up.
  return {bottom, stackSize_ - guardWordsSize, false};
}

void StackPool::release(Stack stack) {
  std::unique_lock lock(mutex_);
  // Every guarded stack is kept for reuse until releaseAll(): unmapping one
  // and mapping the next costs far more than the memory it holds.
  if (!stack.guarded || pooledGuarded_ < guardedStackBudget) {
    pooled_.push_back(stack);
    pooledGuarded_ += stack.guarded ? 1 : 0;
    return;
  }
  --guardedMapped_;
  std::erase(guardedStacks_, stack.bottom);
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
    // Its top page keeps the guard words of the stack above, which may be in use.
    ::madvise(stack.bottom, stack.size / pageSize_ * pageSize_, MADV_DONTNEED);
    return false;
  });
  pooledGuarded_ = 0;
  guardedMapped_ -= released.size();
  std::vector<char*> releasedBottoms;
  for (const Stack& stack : released) {
    releasedBottoms.push_back(stack.bottom);
  }
  std::sort(releasedBottoms.begin(), releasedBottoms.end());
  std::erase_if(guardedStacks_, [&](char* bottom) {
    return std::binary_search(releasedBottoms.begin(), releasedBottoms.end(), bottom);
  });
  lock.unlock();
  for (const Stack& stack : released) {
    forget(stack);
    ::munmap(stack.bottom - pageSize_, pageSize_ + stack.size);
  }
}

}  // namespace runtime::detail
