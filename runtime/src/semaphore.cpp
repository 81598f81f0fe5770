/*
 * Counting semaphore that hands permits straight to parked tasks. An acquire takes from permits_
 * under guard_, or queues a waiter held in its own frame and parks. A release serves queued
 * waiters first and adds only what is left to the count. In a timed wait, grant and deadline
 * compete for one decision, whose winner gives the result.
 */
#include "runtime/semaphore.hpp"

#include "runtime/fault.hpp"
#include "runtime/parking.hpp"
#include "runtime/timed_parking.hpp"

namespace runtime {

namespace {

constexpr int grantedCase = 0;
constexpr int timedOutCase = 1;

}  // namespace

Semaphore::Semaphore(std::ptrdiff_t permits) : permits_(permits) {
  if (permits < 0) {
    detail::fault("semaphore with a negative count");
  }
}

// A release leaves permits in the count only once no waiter is left to
// take them, so a count above zero means nobody waits: taking from it
// overtakes no one.
bool Semaphore::try_acquire() {
  switchPoint();
  std::lock_guard guard(guard_);
  if (permits_ == 0) {
    return false;
  }
  --permits_;
  return true;
}

bool Semaphore::try_acquire_until(std::chrono::steady_clock::time_point deadline) {
  switchPoint();
  const bool timed = deadline != std::chrono::steady_clock::time_point::max();
  std::unique_lock guard(guard_);
  if (permits_ > 0) {
    --permits_;
    return true;
  }
  // Tested after the count, so a deadline already past still succeeds when a permit is free.
  if (timed && now() >= deadline) {
    return false;
  }
  detail::SelectDecision decision;
  detail::Waiter<Nothing> waiter{&currentTask(), {}, timed ? &decision : nullptr, grantedCase};
  waiters_.push(waiter);
  guard.unlock();
  if (!timed) {
    park({detail::WaitReason::Semaphore});
    return true;
  }
  detail::DeadlineClaim timeout(decision, timedOutCase);
  parkUntil(deadline, timeout);
  if (decision.winner() == timedOutCase) {
    guard.lock();
    // The waiter is a local, so it must leave the list before this frame ends.
    waiters_.remove(waiter);
    return false;
  }
  return true;
}

void Semaphore::release(std::ptrdiff_t permits) {
  switchPoint();
  if (permits < 0) {
    detail::fault("release of a negative count of semaphore permits");
  }
  std::unique_lock guard(guard_);
  detail::Waiter<Nothing>* first = nullptr;
  detail::Waiter<Nothing>* last = nullptr;
  // With two claimable waiters, release(3) hands over two permits and leaves one for permits_.
  for (; permits > 0; --permits) {
    detail::Waiter<Nothing>* waiter = waiters_.popClaimed();
    if (waiter == nullptr) {
      break;
    }
    waiter->next = nullptr;
    (last != nullptr ? last->next : first) = waiter;
    last = waiter;
  }
  permits_ += permits;
  guard.unlock();
  detail::unparkAll(first);
}

}  // namespace runtime
