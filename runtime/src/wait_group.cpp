/*
 * Counts outstanding work and parks tasks until the count reaches zero. Changes that leave it
 * positive take no lock. The change that reaches zero holds mutex_, as does a waiter while it
 * checks the count and lists itself, so each waiter either sees zero or is listed before the lists
 * are taken.
 */
#include "runtime/wait_group.hpp"

#include <chrono>
#include <utility>

#include "runtime/fault.hpp"
#include "runtime/src/timed_wait.hpp"

namespace runtime {

// A waiter still listed would never be woken; one whose stop beat the
// count's end, dropped by it, is about to leave.
WaitGroup::~WaitGroup() {
  std::unique_lock lock(mutex_);
  if (!waiters_.empty() || !stoppableWaiters_.empty()) {
    detail::fault("destruction of a wait group that a task waits on");
  }
  departures_.awaitLeavers(lock, {detail::WaitReason::WaitGroup});
}

void WaitGroup::add(int n) {
  switchPoint();
  // Most changes leave work outstanding: no waiter to wake, no lock.
  std::int64_t count = count_.load(std::memory_order_relaxed);
  while (count + n > 0) {
    if (count_.compare_exchange_weak(count, count + n, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return;
    }
  }
  std::unique_lock lock(mutex_);
  // Added afresh, since the count may have moved after the loop read it: with 1 read and n = -1, a
  // concurrent add(1) makes the result 1, and nobody is woken.
  count = count_.fetch_add(n, std::memory_order_acq_rel) + n;
  if (count < 0) {
    detail::fault("wait group count below zero");
  }
  if (count == 0) {
    auto* waiters = waiters_.takeAll();
    auto* stoppableWaiters = stoppableWaiters_.takeAllClaimed();
    departures_.claimed(stoppableWaiters);
    // From here on only the two local lists are used, no member.
    lock.unlock();
    detail::unparkAll(waiters);
    detail::unparkAll(stoppableWaiters);
  }
}

void WaitGroup::done() { add(-1); }

void WaitGroup::wait() { wait(std::stop_token()); }

bool WaitGroup::wait(std::stop_token stop) {
  switchPoint();
  std::unique_lock lock(mutex_);
  // Checked before the stop, so a count of zero gives true even if a stop was already requested.
  if (count_.load(std::memory_order_acquire) == 0) {
    return true;
  }
  detail::TimedWait wait(std::chrono::steady_clock::time_point::max(), std::move(stop));
  if (wait.endsAtOnce()) {
    return false;
  }
  detail::Waiter<Nothing> waiter{&currentTask(), {}};
  wait.enlist(waiter);
  if (waiter.select == nullptr) {
    waiters_.push(waiter);
    lock.unlock();
    wait.park({detail::WaitReason::WaitGroup});
    return true;
  }
  stoppableWaiters_.push(waiter);
  departures_.arrived();
  lock.unlock();
  return wait.park({detail::WaitReason::WaitGroup}, mutex_, stoppableWaiters_, waiter, departures_) ==
         detail::WaitOutcome::woken;
}

}  // namespace runtime
