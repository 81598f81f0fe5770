/*
 * Counts outstanding work without a lock while the count stays positive, and takes the mutex to
 * reach zero and wake the parked waiters.
 */
#include "runtime/wait_group.hpp"

#include "runtime/fault.hpp"

namespace runtime {

void WaitGroup::add(int n) {
  switchPoint();
  // Most changes leave work outstanding: no waiter to wake, no lock.
  std::int64_t count = count_.load(std::memory_order_relaxed);
  while (count + n > 0) {
    if (count_.compare_exchange_weak(count, count + n, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return;
    }
  }
  // Zero is reached only under this lock, so a waiter that saw work left is already queued when
  // takeAll() runs. From 3, done() leaves 2 in the loop above; from 1, it comes here.
  std::unique_lock lock(mutex_);
  count = count_.fetch_add(n, std::memory_order_acq_rel) + n;
  if (count < 0) {
    detail::fault("wait group count below zero");
  }
  if (count == 0) {
    auto* waiters = waiters_.takeAll();
    lock.unlock();
    detail::unparkAll(waiters);
  }
}

void WaitGroup::done() { add(-1); }

void WaitGroup::wait() {
  switchPoint();
  std::unique_lock lock(mutex_);
  if (count_.load(std::memory_order_acquire) == 0) {
    return;
  }
  detail::Waiter<Nothing> waiter{&currentTask(), {}};
  waiters_.push(waiter);
  lock.unlock();
  park({detail::WaitReason::WaitGroup});
}

}  // namespace runtime
