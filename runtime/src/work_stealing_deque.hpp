#pragma once
// WorkStealingDeque<Node, capacity>: a worker's own run queue, which other
// workers may steal from while the owner uses it, without a lock.
//
// Only the owning worker calls push() and pop(), at the newest end: last in,
// first out, so that a tree of tasks unfolds depth first.  Any thread may
// call steal(), which takes the oldest, and empty().  push() returns false
// when the ring is full; the caller then queues the task elsewhere, and may
// move the oldest half with it (takeOldest(), the owner's alone).
// steal() returns null only when the deque was empty at some instant during
// the call (a last node that pop() is taking counts as taken): it retries
// when it loses a race, so that a thief never leaves work behind and goes to
// sleep.  stealOnce() gives up when it loses a race instead: for a thief that
// will look again, as one that spins does, so that many thieves of one deque
// do not keep its line bouncing between them.  Whatever the pusher wrote to a node before push() is visible to
// whoever pops or steals it.  The deque holds pointers to intrusive records
// and never owns them; it never allocates, locks or blocks.
//
// Every access to the indices is sequentially consistent rather than relaxed
// with fences, because ThreadSanitizer does not model a standalone fence, and
// because a worker that announces it is going idle and then checks empty()
// must not miss a push whose pusher then checks for idle workers: with
// seq_cst on both sides, at least one of the two sees the other.
//
//   WorkStealingDeque<Task, readyCapacity> queue;  // one per worker
//   if (!queue.push(task)) shared.push(task);      // owner
//   Task* next = queue.pop();                      // owner, newest first
//   Task* loot = other.steal();                    // any worker, oldest first

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace runtime::detail {

template <class Node, std::size_t capacity>
class WorkStealingDeque {
  static_assert(capacity > 0 && (capacity & (capacity - 1)) == 0, "capacity must be a power of two");
  // Indices only grow, and 64 bits never wrap in practice, so a thief that
  // stalls between reading top_ and its compare-exchange cannot mistake a
  // later, recycled index for the one it read.  On i386 this takes
  // cmpxchg8b and SSE2 loads, which are lock-free.
  using Index = std::int64_t;
  static_assert(std::atomic<Index>::is_always_lock_free);

 public:
  bool empty() const { return top_.load() >= bottom_.load(); }
  // The owner only: how many it holds, as far as thieves let it know.
  std::int64_t size() const { return std::max<std::int64_t>(0, bottom_.load(std::memory_order_relaxed) - top_.load()); }

  // Owner only: how many nodes have ever been stolen, which changes exactly
  // when the oldest node leaves; a hint, as thieves may take one at any time.
  std::int64_t stolen() const { return top_.load(std::memory_order_relaxed); }

  bool push(Node& node) {
    Index bottom = bottom_.load(std::memory_order_relaxed);
    if (bottom - top_.load() >= Index{capacity}) {
      return false;
    }
    slotAt(bottom).store(&node, std::memory_order_release);
    bottom_.store(bottom + 1);
    return true;
  }

  Node* pop() {
    // Claim the newest slot, then read top_; a thief reads top_, then
    // bottom_.  In the one order of all seq_cst operations either the thief
    // sees the claim and takes an older slot or none, or the owner sees the
    // thief's top_ and, when one element is left, the compare-exchange
    // decides which of them takes it.
    Index bottom = bottom_.load(std::memory_order_relaxed) - 1;
    // Thieves only ever raise top_, so even a stale top_ past the newest
    // slot proves the deque empty, without the claim's full fence.
    if (top_.load(std::memory_order_relaxed) > bottom) {
      return nullptr;
    }
    bottom_.store(bottom);
    Index top = top_.load();
    if (top > bottom) {
      bottom_.store(bottom + 1);
      return nullptr;
    }
    Node* node = slotAt(bottom).load(std::memory_order_relaxed);
    if (top == bottom) {
      if (!top_.compare_exchange_strong(top, top + 1)) {
        node = nullptr;
      }
      bottom_.store(bottom + 1);
    }
    return node;
  }

  Node* steal() {
    for (;;) {
      bool lost = false;
      if (Node* node = stealOnce(lost); node != nullptr || !lost) {
        return node;
      }
    }
  }

  // Owner only: takes up to `count` of the oldest nodes into `out`, oldest
  // first, in one compare-exchange, and returns how many.  A thief's steal
  // takes them one at a time meanwhile, never one of these; the owner is
  // not popping, so none of them is its newest either.
  std::size_t takeOldest(Node** out, std::size_t count) {
    for (;;) {
      Index top = top_.load();
      Index taken = std::min<Index>(static_cast<Index>(count), bottom_.load(std::memory_order_relaxed) - top);
      if (taken <= 0) {
        return 0;
      }
      for (Index i = 0; i < taken; ++i) {
        out[i] = slotAt(top + i).load(std::memory_order_acquire);
      }
      if (top_.compare_exchange_strong(top, top + taken)) {
        return static_cast<std::size_t>(taken);
      }
    }
  }

  // Null if the deque was empty, or, with `lost` set, if another took the
  // oldest node first.
  Node* stealOnce(bool& lost) {
    Index top = top_.load();
    if (top >= bottom_.load()) {
      return nullptr;
    }
    // The slot may be refilled by the owner once another thief has moved
    // top_ past it; the compare-exchange below then fails and the value read
    // here is dropped.
    Node* node = slotAt(top).load(std::memory_order_acquire);
    if (top_.compare_exchange_strong(top, top + 1)) {
      return node;
    }
    lost = true;
    return nullptr;
  }

 private:
  std::atomic<Node*>& slotAt(Index index) { return slots_[static_cast<std::size_t>(index) & (capacity - 1)]; }

  // Thieves write top_ and the owner writes bottom_: apart, neither's
  // writes evict the line the other is reading.
  alignas(64) std::atomic<Index> top_{0};
  alignas(64) std::atomic<Index> bottom_{0};
  alignas(64) std::atomic<Node*> slots_[capacity] = {};
};

}  // namespace runtime::detail
