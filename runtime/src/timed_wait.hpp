#pragma once
// TimedWait: how a task listed on a WaitList (wait_list.hpp) waits for a
// waker to claim it, for good or until a deadline, and, given a
// std::stop_token, until stop is requested: the wait of the mutex, the
// condition variable, the semaphore and the wait group.  A deadline of
// time_point::max(), which deadlineAt() and deadlineAfter() give for one too
// far off (deadline.hpp), waits for good.
//
// park() blocks the calling task: in park(reason) when it waits for good, in
// parkUntil() otherwise.  It is woken by whoever claims the waiter it
// enlisted (Waiter::claim()), or by the deadline or a stop request, which
// contend for the same claim: whichever claims first wakes the task, once.
// It returns which it was: woken, and then what the waker did before its
// unpark() is visible; or timedOut or stopped, and then nobody woke the task
// and its waiter may still be listed (a waker that lost the claim drops it),
// for the caller to take off under the list's guard, as the overload with
// the guard and the list does.  Once park() returns, neither the deadline
// nor the stop request refers to the wait; the overload with the guard
// and the list tells the owner's Departures (wait_list.hpp) that it left.
//
//   detail::TimedWait wait(deadline, stop);
//   if (wait.endsAtOnce()) {}
//   detail::Waiter<Nothing> waiter{&currentTask(), {}};
//   wait.enlist(waiter);
//   { std::lock_guard hold(guard_); waiters_.push(waiter); departures_.arrived(); }
//   if (wait.park({detail::WaitReason::Semaphore}, guard_, waiters_, waiter, departures_) ==
//       detail::WaitOutcome::timedOut) {}

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "runtime/parking.hpp"
#include "runtime/timed_parking.hpp"
#include "runtime/wait_list.hpp"

namespace runtime::detail {

enum class WaitOutcome { woken, timedOut, stopped };

class TimedWait {
 public:
  explicit TimedWait(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {})
      : deadline_(deadline), stop_(std::move(stop)) {}
  TimedWait(const TimedWait&) = delete;
  TimedWait& operator=(const TimedWait&) = delete;

  // True if the deadline has already passed; a wait for good never reads
  // the clock.
  bool overdue() const { return timed() && now() >= deadline_; }
  // True if the wait would end as soon as it parked: stop has been requested
  // or the deadline has passed.
  bool endsAtOnce() const { return stop_.stop_requested() || overdue(); }

  // Makes the waiter's wake one that the deadline contends for.  Before the
  // waiter is listed, or with its list's guard held: a waker must never see
  // it half set.  One decision per wait: a wait that parks again needs a new
  // TimedWait.
  template <class Payload>
  void enlist(Waiter<Payload>& waiter) {
    waiter.select = contended() ? &decision_ : nullptr;
    waiter.caseIndex = wokenCase;
  }

  WaitOutcome park(WaitReason reason) {
    if (!contended()) {
      runtime::park(reason);
      return WaitOutcome::woken;
    }
    std::optional<std::stop_callback<StopClaim>> onStop;
    if (stop_.stop_possible()) {
      // A stop requested since the caller's check must still win: a callback
      // registered after the request runs at once.
      switchPoint();
      onStop.emplace(stop_, StopClaim{&currentTask(), &decision_, stoppedCase});
    }
    if (timed()) {
      DeadlineClaim expiry(decision_, timedOutCase);
      parkUntil(deadline_, expiry);
    } else {
      runtime::park(reason);
    }
    onStop.reset();
    switch (decision_.winner()) {
      case timedOutCase:
        return WaitOutcome::timedOut;
      case stoppedCase:
        return WaitOutcome::stopped;
      default:
        return WaitOutcome::woken;
    }
  }

  // As park(), and a waiter whose deadline or stop won leaves `list` under
  // `guard` before this returns, and tells `departures`.
  template <class Payload>
  WaitOutcome park(WaitReason reason, std::mutex& guard, WaitList<Payload>& list, Waiter<Payload>& waiter,
                   Departures& departures) {
    const WaitOutcome outcome = park(reason);
    if (outcome != WaitOutcome::woken) {
      Task* destroyer = nullptr;
      {
        std::lock_guard hold(guard);
        list.remove(waiter);
        destroyer = departures.left();
      }
      if (destroyer != nullptr) {
        runtime::unpark(*destroyer);
      }
    }
    return outcome;
  }

 private:
  static constexpr int wokenCase = 0;
  static constexpr int timedOutCase = 1;
  static constexpr int stoppedCase = 2;

  bool timed() const { return deadline_ != std::chrono::steady_clock::time_point::max(); }
  // Whether anything but a waker can end the wait.
  bool contended() const { return timed() || stop_.stop_possible(); }

  std::chrono::steady_clock::time_point deadline_;
  std::stop_token stop_;
  SelectDecision decision_;
};

}  // namespace runtime::detail
