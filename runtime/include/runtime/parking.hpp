#pragma once
// Parking: the one way a task blocks until another task frees it.  Channels,
// wait groups, mutexes, condition variables and semaphores block only
// through this, so the task layer under them can change without touching
// them.  A task that blocks any other way, as on a std::mutex whose holder
// is parked, stops its whole worker thread: use runtime::Mutex (mutex.hpp).
//
// park(reason) blocks the calling task until some task calls unpark() on it.
// If that unpark() came first, park() returns at once: a wake is never lost.
// `reason` says what the task waits on, for the report that ends the process
// if every task is blocked (blocked_tasks.hpp).
// Each park() is paired with exactly one unpark(); by convention the task that
// removes a waiter from a wait list is the one that wakes it.  Everything the
// waker did before unpark() is visible to the parked task once park() returns.
//
// switchPoint() marks a place where a task could be switched.  Ordinary builds
// do nothing there; under schedule exploration a seeded choice picks which
// runnable task goes next.
//
//   runtime::detail::Waiter<Nothing> waiter{&runtime::currentTask(), {}};
//   std::unique_lock lock(mutex_);
//   waiters_.push(waiter);  // a WaitList (wait_list.hpp)
//   lock.unlock();
//   runtime::park({runtime::detail::WaitReason::WaitGroup});

#include <cstdint>

#include "wait_reason.hpp"

namespace runtime {

struct Task;

Task& currentTask();
void park(detail::WaitReason reason = {});
void unpark(Task& task);

namespace detail {
extern bool exploring;
void explorationSwitch();
// The next word of the exploration's seeded generator (exploring only).
std::uint64_t explorationRandom();
}  // namespace detail

inline void switchPoint() {
  if (detail::exploring) {
    detail::explorationSwitch();
  }
}

}  // namespace runtime
