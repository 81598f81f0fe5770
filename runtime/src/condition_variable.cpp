#include "runtime/condition_variable.hpp"

#include "runtime/fault.hpp"
#include "runtime/timed_parking.hpp"

namespace runtime {

namespace {

constexpr int notifiedCase = 0;
constexpr int timedOutCase = 1;

}  // namespace

std::cv_status ConditionVariable::wait_until(std::unique_lock<Mutex>& lock,
                                             std::chrono::steady_clock::time_point deadline) {
  switchPoint();
  if (!lock.owns_lock()) {
    detail::fault("wait on a condition variable without holding its mutex");
  }
  const bool timed = deadline != std::chrono::steady_clock::time_point::max();
  detail::SelectDecision decision;
  detail::Waiter<Nothing> waiter{&currentTask(), {}, timed ? &decision : nullptr, notifiedCase};
  {
    std::lock_guard guard(guard_);
    waiters_.push(waiter);
  }
  // Queued and still holding the mutex: whoever takes it next and notifies
  // finds this waiter, whenever exploration lets it run.
  switchPoint();
  lock.unlock();
  std::cv_status status = std::cv_status::no_timeout;
  if (timed) {
    detail::DeadlineClaim timeout(decision, timedOutCase);
    parkUntil(deadline, timeout);
    if (decision.winner() == timedOutCase) {
      std::lock_guard guard(guard_);
      waiters_.remove(waiter);
      status = std::cv_status::timeout;
    }
  } else {
    park({detail::WaitReason::ConditionVariable});
  }
  lock.lock();
  return status;
}

void ConditionVariable::notify_one() {
  switchPoint();
  std::unique_lock guard(guard_);
  detail::Waiter<Nothing>* waiter = waiters_.popClaimed();
  Task* toWake = waiter != nullptr ? waiter->task : nullptr;
  guard.unlock();
  if (toWake != nullptr) {
    unpark(*toWake);
  }
}

void ConditionVariable::notify_all() {
  switchPoint();
  std::unique_lock guard(guard_);
  detail::Waiter<Nothing>* waiters = waiters_.takeAllClaimed();
  guard.unlock();
  detail::unparkAll(waiters);
}

}  // namespace runtime
