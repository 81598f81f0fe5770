#include "runtime/src/platform/stack_pool.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include "runtime/fault.hpp"
#include "runtime/src/platform/sanitizers.hpp"

#if defined(CONC_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace runtime::detail {

std::size_t guardedStackBudget = budgetFromMappingLimit;

namespace {

// Each slab holds twice as many stacks as the one before, up to this many
// bytes: few mappings even for a million stacks, little address space taken
// by a program that runs a handful.
constexpr std::size_t firstSlabStacks = 4;
constexpr std::size_t mostSlabBytes = 16 * 1024 * 1024;

std::atomic<std::size_t> guardedStacks{0};
std::atomic<std::size_t> handedOut{0};

// The kernel's default, for a system that does not say.
std::size_t mappingLimit() {
  std::size_t limit = 65530;
  int file = ::open("/proc/sys/vm/max_map_count", O_RDONLY | O_CLOEXEC);
  if (file >= 0) {
    char text[32];
    ssize_t length = ::read(file, text, sizeof text);
    ::close(file);
    if (length > 0) {
      std::from_chars(text, text + length, limit);
    }
  }
  return limit;
}

// Linux 6.13 and later mark a guard page in the page table alone: the
// mapping is not split, so such guards cost no mappings and need no budget,
// and the call is cheaper than mprotect.
constexpr int guardMarkAdvice = 102;  // MADV_GUARD_INSTALL

// An older kernel refuses the advice, but an emulator may accept it and do
// nothing: so a marked page of its own must be unreadable, even to the
// kernel reading on the process's behalf.
bool guardMarksWork() {
  static const bool work = [] {
    auto pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* page = ::mmap(nullptr, pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
      return false;
    }
    char byte = 0;
    iovec into{&byte, 1};
    iovec from{page, 1};
    bool unreadable = ::madvise(page, pageSize, guardMarkAdvice) == 0 &&
                      ::process_vm_readv(::getpid(), &into, 1, &from, 1, 0) == -1 && errno == EFAULT;
    ::munmap(page, pageSize);
    return unreadable;
  }();
  return work;
}

std::size_t budget() {
  if (guardedStackBudget != budgetFromMappingLimit) {
    return guardedStackBudget;
  }
  static const std::size_t fromLimit = [] {
    if (guardMarksWork()) {
      return SIZE_MAX;
    }
    std::size_t limit = mappingLimit();
    return (limit - limit / 4) / 2;
  }();
  return fromLimit;
}

// Gives `advice` for `count` pages, `stride` bytes apart from `first`, in one
// system call per `rangesPerCall` pages (process_madvise on the process
// itself, Linux 6.15 and later), where one madvise per page took a fifth of
// the time to start a task that parks.  False once the kernel has refused a
// call, for whatever reason: the caller gives the advice page by page, which
// is only slower.
bool adviseEvery(char* first, std::size_t count, std::size_t stride, std::size_t pageSize, int advice) {
  constexpr int thisProcess = -10001;  // PIDFD_SELF
  // Few enough to sit on any caller's stack, a task's included.
  constexpr std::size_t rangesPerCall = 64;
  static std::atomic<bool> refused{false};
  std::array<iovec, rangesPerCall> ranges;
  for (std::size_t done = 0; done < count && !refused.load(std::memory_order_relaxed);) {
    std::size_t now = std::min(rangesPerCall, count - done);
    for (std::size_t i = 0; i < now; ++i) {
      ranges[i] = {first + (done + i) * stride, pageSize};
    }
    if (::syscall(SYS_process_madvise, thisProcess, ranges.data(), now, advice, 0) !=
        static_cast<long>(now * pageSize)) {
      refused.store(true, std::memory_order_relaxed);
    }
    done += now;
  }
  return !refused.load(std::memory_order_relaxed);
}

// Within the budget, and only if the kernel agrees: at its own limit it
// refuses, and the stack goes unguarded.
bool guard(char* page, std::size_t pageSize) {
  if (guardedStacks.fetch_add(1, std::memory_order_relaxed) >= budget()) {
    guardedStacks.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  int refused = guardMarksWork() ? ::madvise(page, pageSize, guardMarkAdvice) : ::mprotect(page, pageSize, PROT_NONE);
  if (refused != 0) {
    guardedStacks.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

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
void unpoison(void* memory, std::size_t size) {
#if defined(CONC_ADDRESS_SANITIZER)
  __asan_unpoison_memory_region(memory, size);
#else
  (void)memory;
  (void)size;
#endif
}

void unpoison(const Stack& stack) { unpoison(stack.bottom, stack.size); }

char* reserve(std::size_t size) {
  void* mapping =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) {
    return nullptr;
  }
  // A huge page would commit the untouched page below every unguarded stack
  // it spans, which the overflow check then takes for an overrun.  Kernels
  // before 6.7 give stacks huge pages where the system enables them always.
  ::madvise(mapping, size, MADV_NOHUGEPAGE);
  return static_cast<char*>(mapping);
}

// The lists that a collection sorts hold a record for every pooled stack.
// Taken from the heap on a worker thread, they would leave that thread's
// malloc arena holding their pages once freed: the trim that follows a
// collection gives back the free top of the main arena only.
template <class T>
struct MappedAllocator {
  using value_type = T;
  MappedAllocator() = default;
  template <class Other>
  explicit MappedAllocator(const MappedAllocator<Other>&) {}
  T* allocate(std::size_t count) {
    void* memory = ::mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      fault("out of memory for task stacks");
    }
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, std::size_t count) { ::munmap(memory, count * sizeof(T)); }
  bool operator==(const MappedAllocator&) const { return true; }
};

}  // namespace

StackPool::StackPool(std::size_t stackSize)
    : stackSize_(stackSize), pageSize_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {}

std::size_t StackPool::stacksInUse() { return handedOut.load(std::memory_order_relaxed); }

void StackPool::prepareForReuse(const Stack& stack) { unpoison(stack); }

Stack StackPool::acquire() {
  handedOut.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lock(mutex_);
  if (std::optional<Stack> pooled = takePooled()) {
    lock.unlock();
    unpoison(*pooled);
    return *pooled;
  }
  Stack stack = carve();
  lock.unlock();
  // Outside the lock: the kernel takes microseconds to split the slab, and
  // the pages are this caller's alone.  Under the lock, workers starting
  // fresh tasks queued behind each other's mprotect.
  if (!stack.guarded) {
    stack.guarded = guard(stack.bottom - pageSize_, pageSize_);
  }
  announce(stack);
  return stack;
}

Stack StackPool::carve() {
  const Slab* current = lastSlabs_->count == 0 ? nullptr : &lastSlabs_->slabs[lastSlabs_->count - 1];
  if (current == nullptr || current->carved == current->capacity) {
    std::size_t mostStacks = std::max<std::size_t>(1, mostSlabBytes / (pageSize_ + stackSize_));
    std::size_t stacks = current == nullptr ? firstSlabStacks : 2 * current->capacity;
    stacks = std::min(stacks, mostStacks);
    // Under a limit on address space, smaller slabs may still fit.
    char* first = nullptr;
    while ((first = reserve(stacks * (pageSize_ + stackSize_))) == nullptr && stacks > 1) {
      stacks /= 2;
    }
    if (first == nullptr) {
      fault("out of memory for task stacks");
    }
    // Where guard marks cost no mappings, the whole slab's at once.
    bool guarded = guardMarksWork() && budget() == SIZE_MAX &&
                   adviseEvery(first, stacks, pageSize_ + stackSize_, pageSize_, guardMarkAdvice);
    addSlab({first, stacks, 0, guarded});
  }
  Slab& slab = lastSlabs_->slabs[lastSlabs_->count - 1];
  return stackIn(slab, slab.carved++);
}

void StackPool::addSlab(const Slab& slab) {
  if (lastSlabs_->count == SlabBlock::capacity) {
    void* memory = ::mmap(nullptr, sizeof(SlabBlock), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      fault("out of memory for task stacks");
    }
    lastSlabs_ = lastSlabs_->next = new (memory) SlabBlock;
  }
  lastSlabs_->slabs[lastSlabs_->count++] = slab;
}

Stack StackPool::stackIn(const Slab& slab, std::size_t index) const {
  char* below = slab.first + index * (pageSize_ + stackSize_);
  return {below + pageSize_, stackSize_, slab.guarded};
}

std::optional<Stack> StackPool::takePooled() {
  for (bool guarded : {true, false}) {
    PooledStack*& pooled = guarded ? pooledGuarded_ : pooledUnguarded_;
    std::vector<ReleasedRun>& released = guarded ? releasedGuarded_ : releasedUnguarded_;
    if (pooled != nullptr) {
      Stack stack = stackUnder(pooled, guarded);
      pooled = pooled->next;
      return stack;
    }
    if (!released.empty()) {
      ReleasedRun& run = released.back();
      Stack stack{run.bottom + --run.count * (pageSize_ + stackSize_), stackSize_, guarded};
      if (run.count == 0) {
        released.pop_back();
      }
      return stack;
    }
  }
  return std::nullopt;
}

void StackPool::release(Stack stack) {
  handedOut.fetch_sub(1, std::memory_order_relaxed);
  PooledStack* top = pooledOn(stack);
  unpoison(top, sizeof *top);
  std::lock_guard lock(mutex_);
  PooledStack*& pooled = stack.guarded ? pooledGuarded_ : pooledUnguarded_;
  top->next = pooled;
  pooled = top;
}

void StackPool::releaseAll() {
  std::lock_guard lock(mutex_);
  std::size_t pooledCount = 0;
  for (PooledStack* list : {pooledGuarded_, pooledUnguarded_}) {
    for (PooledStack* top = list; top != nullptr; top = top->next) {
      ++pooledCount;
    }
  }
  if (pooledCount == 0) {
    return;
  }
  std::vector<Stack, MappedAllocator<Stack>> pooled;
  pooled.reserve(pooledCount);
  for (bool guarded : {true, false}) {
    for (PooledStack* top = std::exchange(guarded ? pooledGuarded_ : pooledUnguarded_, nullptr); top != nullptr;
         top = top->next) {
      pooled.push_back(stackUnder(top, guarded));
    }
  }
  std::sort(pooled.begin(), pooled.end(), [](const Stack& a, const Stack& b) { return a.bottom < b.bottom; });
  // Neighbours in a slab go in one call, the page between them with them:
  // a guard page holds no memory, and the page below an unguarded stack none
  // that anyone may keep.
  for (std::size_t first = 0; first < pooled.size();) {
    std::size_t last = first;
    while (last + 1 < pooled.size() && pooled[last + 1].bottom == pooled[last].top() + pageSize_) {
      ++last;
    }
    ::madvise(pooled[first].bottom, static_cast<std::size_t>(pooled[last].top() - pooled[first].bottom), MADV_DONTNEED);
    first = last + 1;
  }
  const std::size_t stride = pageSize_ + stackSize_;
  for (bool guarded : {true, false}) {
    std::vector<ReleasedRun>& released = guarded ? releasedGuarded_ : releasedUnguarded_;
    std::vector<ReleasedRun, MappedAllocator<ReleasedRun>> runs(released.begin(), released.end());
    runs.reserve(released.size() + pooledCount);
    for (const Stack& stack : pooled) {
      if (stack.guarded == guarded) {
        runs.push_back({stack.bottom, 1});
      }
    }
    std::sort(runs.begin(), runs.end(), [](const ReleasedRun& a, const ReleasedRun& b) { return a.bottom < b.bottom; });
    released.clear();
    for (const ReleasedRun& run : runs) {
      if (!released.empty() && released.back().bottom + released.back().count * stride == run.bottom) {
        released.back().count += run.count;
      } else {
        released.push_back(run);
      }
    }
  }
}

}  // namespace runtime::detail
