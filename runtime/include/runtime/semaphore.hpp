#pragma once
// Semaphore: a count of permits, for bounding how many tasks do something at
// once.
//
// acquire() takes one permit, blocking while there is none; try_acquire()
// takes one only if that needs no wait; try_acquire_until() and
// try_acquire_for() wait at most until the deadline, on the runtime's clock
// (timed_parking.hpp), in any unit (deadline.hpp: one too far off for the
// clock waits for good), and report whether they took one.  Given a
// std::stop_token (task_group.hpp), acquire() and the timed forms also end
// once stop is requested, and return false without a permit; a permit free
// at the call wins over a stop requested before it, and a release that
// comes once a stop has ended the wait gives its permit to the next waiter
// or to the count, so none is lost.  release(n) adds
// n permits.  A negative initial count or release, or one that would take
// the count past PTRDIFF_MAX, is a fault that ends the process, as is
// destroying a semaphore that a task waits on.  A waiter
// whose stop or deadline came as a release did waits no longer, yet has to
// leave: the destructor waits for it, parked.
//
// Waiting tasks are served in the order they came: release(n) hands its
// permits to the oldest waiters first, each woken with its permit already
// taken, and only what is left goes back to the count.  So a newcomer never
// takes a permit while a task waits for one, and a woken task never finds
// its permit gone.  What a task did before release() is visible to the task
// that takes one of its permits.
//
//   runtime::Semaphore connections(4);   // at most 4 at once
//   runtime::start([&] {
//     connections.acquire();
//     talkToServer();
//     connections.release();
//   });
//   if (connections.acquire(stop)) { talkToServer(); connections.release(); }

#include <chrono>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <utility>

#include "deadline.hpp"
#include "wait_list.hpp"

namespace runtime {

class Semaphore {
 public:
  explicit Semaphore(std::ptrdiff_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void acquire() { try_acquire_until(std::chrono::steady_clock::time_point::max()); }
  bool acquire(std::stop_token stop) {
    return try_acquire_until(std::chrono::steady_clock::time_point::max(), std::move(stop));
  }
  bool try_acquire();
  bool try_acquire_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});
  template <class Duration>
  bool try_acquire_until(std::chrono::time_point<std::chrono::steady_clock, Duration> deadline,
                         std::stop_token stop = {}) {
    return try_acquire_until(deadlineAt(deadline), std::move(stop));
  }
  template <class Rep, class Period>
  bool try_acquire_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    return try_acquire_until(deadlineAfter(timeout), std::move(stop));
  }
  void release(std::ptrdiff_t permits = 1);

 private:
  struct Nothing {};

  std::mutex guard_;  // guards the rest; never held across a park
  std::ptrdiff_t permits_;
  detail::WaitList<Nothing> waiters_;
  detail::Departures departures_;
};

}  // namespace runtime
