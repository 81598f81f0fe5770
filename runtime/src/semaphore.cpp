#include "runtime/semaphore.hpp"

#include <limits>
#include <utility>

#include "runtime/fault.hpp"
#include "runtime/parking.hpp"
#include "runtime/src/timed_wait.hpp"

namespace runtime {

Semaphore::Semaphore(std::ptrdiff_t permits) : permits_(permits) {
  if (permits < 0) {
    detail::fault("semaphore with a negative count");
  }
}

// A waiter still listed would never be woken; one whose stop or deadline
// beat a release, dropped by it, is about to leave.
Semaphore::~Semaphore() {
  std::unique_lock guard(guard_);
  if (!waiters_.empty()) {
    detail::fault("destruction of a semaphore that a task waits on");
  }
  departures_.awaitLeavers(guard, {detail::WaitReason::Semaphore});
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

bool Semaphore::try_acquire_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  switchPoint();
  std::unique_lock guard(guard_);
  if (permits_ > 0) {
    --permits_;
    return true;
  }
  detail::TimedWait wait(deadline, std::move(stop));
  if (wait.endsAtOnce()) {
    return false;
  }
  detail::Waiter<Nothing> waiter{&currentTask(), {}};
  wait.enlist(waiter);
  waiters_.push(waiter);
  departures_.arrived();
  guard.unlock();
  return wait.park({detail::WaitReason::Semaphore}, guard_, waiters_, waiter, departures_) ==
         detail::WaitOutcome::woken;
}

void Semaphore::release(std::ptrdiff_t permits) {
  switchPoint();
  if (permits < 0) {
    detail::fault("release of a negative count of semaphore permits");
  }
  std::unique_lock guard(guard_);
  detail::Waiter<Nothing>* first = nullptr;
  detail::Waiter<Nothing>* last = nullptr;
  for (; permits > 0; --permits) {
    detail::Waiter<Nothing>* waiter = waiters_.popClaimed();
    if (waiter == nullptr) {
      break;
    }
    departures_.claimed();
    waiter->next = nullptr;
    (last != nullptr ? last->next : first) = waiter;
    last = waiter;
  }
  if (permits > std::numeric_limits<std::ptrdiff_t>::max() - permits_) {
    detail::fault("release past the largest count of semaphore permits");
  }
  permits_ += permits;
  guard.unlock();
  detail::unparkAll(first);
}

}  // namespace runtime
