#pragma once
// Spare blocks of one size (task records, join states) kept for reuse: each
// thread keeps a list of its own (SpareBlocks), and full lists go between
// threads through a shared stock (SpareBatches).
//
// A task's record and its join state come from the thread that starts the
// task and are let go on the one where it ends.  When one worker starts
// tasks that another runs, the blocks flow one way: the runner's spares fill
// up while the starter's run dry.  Freeing the runner's overflow one block at
// a time, while the starter allocates one at a time, has the two contend for
// the allocator's lock on every task.  Instead the runner puts its full list
// in the stock and the starter takes it back: one lock per list.
//
// A list in the stock always holds `keepLimit` blocks.  At most `batchLimit`
// lists wait there, so a burst of tasks leaves a bounded number of blocks
// behind; past that, the full list is freed.  Blocks come from and go back
// to ::operator new and ::operator delete; the caller destroys what a block
// held before keeping it.
//
//   SpareBatches<batchLimit> stock;                          // shared by every thread
//   thread_local SpareBlocks<keepLimit, batchLimit> spares;  // one thread's own
//   void* block = spares.take(stock);
//   if (block == nullptr) { block = ::operator new(size); }
//   ...
//   spares.keep(block, stock);

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <utility>

namespace runtime::detail {

struct SpareBlock {
  SpareBlock* next;
};

inline void freeSpareBlocks(SpareBlock* list) {
  while (SpareBlock* block = list) {
    list = block->next;
    ::operator delete(block);
  }
}

template <std::size_t batchLimit>
class SpareBatches {
 public:
  // Keeps `list`, or returns false if already full.
  bool put(SpareBlock* list) {
    std::lock_guard lock(mutex_);
    std::size_t count = count_.load(std::memory_order_relaxed);
    if (count == batchLimit) {
      return false;
    }
    lists_[count] = list;
    count_.store(count + 1, std::memory_order_relaxed);
    return true;
  }

  // A list, or nullptr if none waits.  With none, it takes no lock: a list
  // put meanwhile is only taken by the next call.
  SpareBlock* take() {
    if (count_.load(std::memory_order_relaxed) == 0) {
      return nullptr;
    }
    std::lock_guard lock(mutex_);
    std::size_t count = count_.load(std::memory_order_relaxed);
    if (count == 0) {
      return nullptr;
    }
    count_.store(count - 1, std::memory_order_relaxed);
    return lists_[count - 1];
  }

 private:
  std::mutex mutex_;
  std::atomic<std::size_t> count_{0};
  std::array<SpareBlock*, batchLimit> lists_{};
};

// One thread's spares: only that thread uses them.
template <std::size_t keepLimit, std::size_t batchLimit>
class SpareBlocks {
 public:
  using Stock = SpareBatches<batchLimit>;

  SpareBlocks() = default;
  SpareBlocks(const SpareBlocks&) = delete;
  SpareBlocks& operator=(const SpareBlocks&) = delete;
  ~SpareBlocks() { freeOwn(); }

  // A spare block, from this list or else a full list in `stock`, or
  // nullptr if neither has one.
  void* take(Stock& stock) {
    if (list_ == nullptr) {
      list_ = stock.take();
      if (list_ == nullptr) {
        return nullptr;
      }
      count_ = keepLimit;
    }
    SpareBlock* block = list_;
    list_ = block->next;
    --count_;
    return block;
  }

  // Keeps `block`; a full list goes to `stock` first, or is freed.
  void keep(void* block, Stock& stock) {
    if (count_ == keepLimit) {
      if (!stock.put(list_)) {
        freeSpareBlocks(list_);
      }
      list_ = nullptr;
      count_ = 0;
    }
    list_ = new (block) SpareBlock{list_};
    ++count_;
  }

  // Frees this list and every list in `stock`.
  void release(Stock& stock) {
    freeOwn();
    while (SpareBlock* list = stock.take()) {
      freeSpareBlocks(list);
    }
  }

 private:
  // Forgotten once freed: a block kept afterwards (a thread-local's
  // destructor dropping a handle after this one ran) starts a new list,
  // leaked at thread exit rather than freed twice.
  void freeOwn() {
    freeSpareBlocks(std::exchange(list_, nullptr));
    count_ = 0;
  }

  SpareBlock* list_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace runtime::detail
