#pragma once
// SpareBatches<Node, batchLimit>: lists of spare blocks (task records, join
// states) handed between threads a whole list at a time.
//
// A task's record and its join state come from the thread that starts the
// task and are let go on the one where it ends.  When one worker starts
// tasks that another runs, the blocks flow one way: the runner's spares fill
// up while the starter's run dry.  Freeing the runner's overflow one block at
// a time, while the starter allocates one at a time, has the two contend for
// the allocator's lock on every task.  Instead the runner puts its full list
// here and the starter takes it back: one lock per list.
//
// A list is linked through `next` and always holds as many blocks as a
// thread keeps; the caller keeps count.  At most `batchLimit` lists wait
// here, so a burst of tasks leaves a bounded number of blocks behind; past
// that, put() refuses and the caller frees the list.
//
//   if (!batches.put(worker.spares)) { freeEach(worker.spares); }
//   if (Node* list = batches.take()) { worker.spares = list; }

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

namespace runtime::detail {

template <class Node, std::size_t batchLimit>
class SpareBatches {
 public:
  // Keeps `list`, or returns false if already full.
  bool put(Node* list) {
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
  Node* take() {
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
  std::array<Node*, batchLimit> lists_{};
};

}  // namespace runtime::detail
