/*
 * Tasks give up a mutex and park here until notified or past a deadline. Each waiter lives on its
 * task's stack and is listed under guard_; a notifier takes it off under the same guard, then
 * unparks the task. departures_ hears of arrivals and claims, and the destructor waits on it
 * before the members go.
 */
#include "runtime/condition_variable.hpp"

#include "runtime/fault.hpp"
#include "runtime/src/timed_wait.hpp"

namespace runtime {

// A waiter still listed was never notified, and would wait for good.
ConditionVariable::~ConditionVariable() {
  std::unique_lock guard(guard_);
  if (!waiters_.empty()) {
    detail::fault("destruction of a condition variable that a task waits on");
  }
  departures_.awaitLeavers(guard, {detail::WaitReason::ConditionVariable});
}

std::cv_status ConditionVariable::wait_until(std::unique_lock<Mutex>& lock,
                                             std::chrono::steady_clock::time_point deadline) {
  switchPoint();
  if (!lock.owns_lock()) {
    detail::fault("wait on a condition variable without holding its mutex");
  }
  detail::TimedWait wait(deadline);
  detail::Waiter<Nothing> waiter{&currentTask(), {}};
  wait.enlist(waiter);
  {
    std::lock_guard guard(guard_);
    waiters_.push(waiter);
    departures_.arrived();
  }
  // Queued and still holding the mutex: whoever takes it next and notifies
  // finds this waiter, whenever exploration lets it run.
  switchPoint();
  lock.unlock();
  const detail::WaitOutcome outcome =
      wait.park({detail::WaitReason::ConditionVariable}, guard_, waiters_, waiter, departures_);
  // Taken again after a timeout too, and without a deadline, so the call may return well past
  // `deadline`.
  lock.lock();
  return outcome == detail::WaitOutcome::woken ? std::cv_status::no_timeout : std::cv_status::timeout;
}

void ConditionVariable::notify_one() {
  switchPoint();
  std::unique_lock guard(guard_);
  // Null if there is no waiter to claim: the notification is then dropped, not kept for a later
  // wait.
  detail::Waiter<Nothing>* waiter = waiters_.popClaimed();
  Task* toWake = waiter != nullptr ? waiter->task : nullptr;
  if (waiter != nullptr) {
    departures_.claimed();
  }
  guard.unlock();
  if (toWake != nullptr) {
    unpark(*toWake);
  }
}

void ConditionVariable::notify_all() {
  switchPoint();
  std::unique_lock guard(guard_);
  detail::Waiter<Nothing>* waiters = waiters_.takeAllClaimed();
  departures_.claimed(waiters);
  // From here on only the local list is used, so tasks are woken without guard_ held.
  guard.unlock();
  detail::unparkAll(waiters);
}

}  // namespace runtime
