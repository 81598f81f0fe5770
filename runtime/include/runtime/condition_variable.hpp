#pragma once
// ConditionVariable: lets a task holding a Mutex (mutex.hpp) wait until
// another task changes what the mutex guards and says so.
//
// wait(lock) releases the mutex, blocks until a notify_one() or notify_all()
// wakes it, and takes the mutex again before it returns, even when it times
// out.  notify_one() wakes the oldest waiting task, notify_all() every one;
// a notify with nobody waiting wakes nobody and is not remembered, so a
// later wait() still blocks.  A wait may also end with no notify (a spurious
// wake, which this one never makes but callers must allow for): the forms
// with a predicate wait until it holds, checking it with the mutex held.
// wait_until() also ends once the deadline passes, on the runtime's clock
// (timed_parking.hpp), and says so with std::cv_status::timeout, or, with a
// predicate, returns the predicate's last value; wait_for() waits a duration.
// Both take any unit, and one too far off for the clock means for good
// (deadline.hpp).  Waiting with a lock that does not hold its mutex is a
// fault that ends the process.
//
// As with std::condition_variable, it may be destroyed once every waiter has
// been notified, even before they have returned from their waits: the
// destructor waits, parking, for a waiter that timed out as the notify came
// and still has to take itself off the list.  Destroying it while a task
// waits that no notify has reached is a fault that ends the process.
//
// A condition wait takes no stop token (task_group.hpp): what it waits for
// changes under the mutex in short, bounded work, and however it ends, a
// wait must take the mutex again before it returns, as the code after it
// assumes it holds the mutex, through a lock that takes no stop token
// either (mutex.hpp).  Stop the wait that comes before the lock instead, or
// have whoever requests the stop say so under the mutex and notify, so that
// the predicate sees it.
//
// A task that wait()s is enqueued before the mutex is released, so a notify
// made after that release (by whoever takes the mutex next, say) finds it.
// What the notifier did under the mutex is visible to the waiter once wait()
// has taken the mutex again; notifying without holding the mutex is allowed.
//
//   std::unique_lock lock(mutex);
//   ready.wait(lock, [&] { return !queue.empty(); });
//   ...
//   { std::lock_guard hold(mutex); queue.push_back(job); }
//   ready.notify_one();

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "deadline.hpp"
#include "mutex.hpp"
#include "wait_list.hpp"

namespace runtime {

class ConditionVariable {
 public:
  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;
  ~ConditionVariable();

  void wait(std::unique_lock<Mutex>& lock) { wait_until(lock, std::chrono::steady_clock::time_point::max()); }

  template <class Predicate>
  void wait(std::unique_lock<Mutex>& lock, Predicate ready) {
    while (!ready()) {
      wait(lock);
    }
  }

  std::cv_status wait_until(std::unique_lock<Mutex>& lock, std::chrono::steady_clock::time_point deadline);

  template <class Duration>
  std::cv_status wait_until(std::unique_lock<Mutex>& lock,
                            std::chrono::time_point<std::chrono::steady_clock, Duration> deadline) {
    return wait_until(lock, deadlineAt(deadline));
  }

  template <class Duration, class Predicate>
  bool wait_until(std::unique_lock<Mutex>& lock, std::chrono::time_point<std::chrono::steady_clock, Duration> deadline,
                  Predicate ready) {
    const std::chrono::steady_clock::time_point end = deadlineAt(deadline);
    while (!ready()) {
      if (wait_until(lock, end) == std::cv_status::timeout) {
        return ready();
      }
    }
    return true;
  }

  template <class Rep, class Period>
  std::cv_status wait_for(std::unique_lock<Mutex>& lock, std::chrono::duration<Rep, Period> timeout) {
    return wait_until(lock, deadlineAfter(timeout));
  }

  template <class Rep, class Period, class Predicate>
  bool wait_for(std::unique_lock<Mutex>& lock, std::chrono::duration<Rep, Period> timeout, Predicate ready) {
    return wait_until(lock, deadlineAfter(timeout), std::move(ready));
  }

  void notify_one();
  void notify_all();

 private:
  struct Nothing {};

  std::mutex guard_;  // guards the two below; never held across a park
  detail::WaitList<Nothing> waiters_;
  detail::Departures departures_;
};

}  // namespace runtime
