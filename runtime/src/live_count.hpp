#pragma once
// The count of live tasks: the main task plus every started task not yet
// ended (task.hpp).  Every start and every end changes it, on whichever
// worker they happen, so one counter would bounce between the processors'
// caches at every start and end: a tree of tasks on every worker then ran
// at the speed of that counter, no faster than on one.
//
// So each thread counts in a slot of its own, on a line of its own, its
// starts and its ends apart, both only ever growing (modulo 2^32; the
// difference of the sums is what counts).  A reader sums every slot's ends
// first, then every slot's starts.  A task's start happens before its end:
// its starter counted it before it pushed it where its runner took it.  The
// end is counted with release, and read with acquire, so a reader that saw
// a task's end sees its start too.  The sum thus never counts an end without
// its start: it counts every task live throughout the read, and none that
// was not live at some moment of it.
#include <atomic>
#include <cstddef>
#include <memory>

namespace runtime::detail {

class LiveCount {
 public:
  // By the starter, before the task can run anywhere.
  void started() { slots_[slotOfThisThread()].starts.fetch_add(1, std::memory_order_relaxed); }
  void ended() { slots_[slotOfThisThread()].ends.fetch_add(1, std::memory_order_release); }
  int count() const {
    unsigned ends = 0;
    for (std::size_t i = 0; i < slotCount; ++i) {
      ends += slots_[i].ends.load(std::memory_order_acquire);
    }
    unsigned starts = 0;
    for (std::size_t i = 0; i < slotCount; ++i) {
      starts += slots_[i].starts.load(std::memory_order_relaxed);
    }
    return 1 + static_cast<int>(starts - ends);  // the main task counts from the first
  }

 private:
  // Threads beyond this many share slots, which costs them speed, never the
  // count: every change is an atomic add.
  static constexpr std::size_t slotCount = 64;

  struct alignas(64) Slot {
    std::atomic<unsigned> starts{0};
    std::atomic<unsigned> ends{0};
  };

  // Not inlined, so that no thread's slot is kept across a switch after
  // which the task runs on another thread.
  [[gnu::noinline]] static std::size_t slotOfThisThread() {
    static std::atomic<std::size_t> threadsCounted{0};
    thread_local std::size_t slot = threadsCounted.fetch_add(1, std::memory_order_relaxed) % slotCount;
    return slot;
  }

  // Apart, so that the count takes the room in the scheduler that the one
  // counter took with its padding: the members around it keep their lines.
  std::unique_ptr<Slot[]> slots_{new Slot[slotCount]};
};

}  // namespace runtime::detail
