#pragma once
// TimedWait: how a task listed on a WaitList (wait_list.hpp) waits for a
// waker to claim it, for good or until a deadline: the wait of the mutex,
// the condition variable and the semaphore.  A deadline of
// time_point::max(), which deadlineAt() and deadlineAfter() give for one too
// far off (deadline.hpp), waits for good.
//
// park() blocks the calling task: in park(reason) when it waits for good, in
// parkUntil() otherwise.  It is woken by whoever claims the waiter it
// enlisted (Waiter::claim()), or by the deadline, which contends for the
// same claim: whichever claims first wakes the task, once.  It returns which
// it was: woken, and then what the waker did before its unpark() is
// visible; or timedOut, and then nobody woke the task and its waiter may
// still be listed (a waker that lost the claim drops it), for the caller to
// take off under the list's guard, as the overload with the guard and the
// list does.
//
//   detail::TimedWait wait(deadline);
//   detail::Waiter<Nothing> waiter{&currentTask(), {}};
//   wait.enlist(waiter);
//   { std::lock_guard hold(guard_); waiters_.push(waiter); }
//   if (wait.park({detail::WaitReason::Semaphore}, guard_, waiters_, waiter) == detail::WaitOutcome::timedOut) {}

#include <chrono>
#include <mutex>

#include "runtime/parking.hpp"
#include "runtime/timed_parking.hpp"
#include "runtime/wait_list.hpp"

namespace runtime::detail {

enum class WaitOutcome { woken, timedOut };

class TimedWait {
 public:
  explicit TimedWait(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}
  TimedWait(const TimedWait&) = delete;
  TimedWait& operator=(const TimedWait&) = delete;

  // True if the deadline has already passed; a wait for good never reads
  // the clock.
  bool overdue() const { return timed() && now() >= deadline_; }

  // Makes the waiter's wake one that the deadline contends for.  Before the
  // waiter is listed, or with its list's guard held: a waker must never see
  // it half set.  One decision per wait: a wait that parks again needs a new
  // TimedWait.
  template <class Payload>
  void enlist(Waiter<Payload>& waiter) {
    waiter.select = timed() ? &decision_ : nullptr;
    waiter.caseIndex = wokenCase;
  }

  WaitOutcome park(WaitReason reason) {
    if (!timed()) {
      runtime::park(reason);
      return WaitOutcome::woken;
    }
    DeadlineClaim expiry(decision_, timedOutCase);
    parkUntil(deadline_, expiry);
    return decision_.winner() == timedOutCase ? WaitOutcome::timedOut : WaitOutcome::woken;
  }

  // As park(), and a waiter whose deadline won leaves `list` under `guard`
  // before this returns.
  template <class Payload>
  WaitOutcome park(WaitReason reason, std::mutex& guard, WaitList<Payload>& list, Waiter<Payload>& waiter) {
    const WaitOutcome outcome = park(reason);
    if (outcome == WaitOutcome::timedOut) {
      std::lock_guard hold(guard);
      list.remove(waiter);
    }
    return outcome;
  }

 private:
  static constexpr int wokenCase = 0;
  static constexpr int timedOutCase = 1;

  bool timed() const { return deadline_ != std::chrono::steady_clock::time_point::max(); }

  std::chrono::steady_clock::time_point deadline_;
  SelectDecision decision_;
};

}  // namespace runtime::detail
