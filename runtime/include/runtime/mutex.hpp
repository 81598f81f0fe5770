#pragma once
// Mutex: mutual exclusion between tasks.  lock() blocks while another task
// holds the mutex; unlock() releases it and wakes a waiting task, if any;
// try_lock() takes it only if that needs no wait; try_lock_until() and
// try_lock_for() wait at most until the deadline, in any unit (deadline.hpp:
// too far off waits for good).  The standard names let std::lock_guard,
// std::unique_lock and std::scoped_lock work with it.  Unlocking a mutex
// that nobody holds is a fault that ends the process.
//
// What a task did before its unlock() is visible to the next task whose
// lock() returns.  A waiting task parks (parking.hpp), so its worker runs
// other tasks meanwhile, and the holder may park too, on a channel or in a
// sleep.  A std::mutex must not be held across such a wait: a task blocked
// on it blocks its worker thread in the operating system, and once as many
// tasks wait for it as there are workers, nothing runs, the holder included.
//
// Fairness.  While no waiter has waited long, a free mutex goes to whoever
// asks first, and an unlock wakes only the oldest waiter to try again: a
// task that locks repeatedly keeps the mutex without a switch, which is most
// of the throughput.  A woken waiter may lose every race, though (on the
// lightweight layer it may not even run before its waker locks again), so
// once the oldest waiter has seen 16 unlocks by others, or has waited a
// millisecond, the unlock hands the mutex straight to it, never letting it
// look free.  Waiters keep their order, so each gets the mutex within 16
// unlocks of becoming the oldest, whatever the scheduler does: the count
// bounds the wait where time cannot (under schedule exploration, time passes
// only when chosen), the millisecond where holders hold for long.
//
//   runtime::Mutex mutex;
//   std::map<std::string, int> totals;  // guarded by `mutex`
//   runtime::start([&] {
//     std::lock_guard hold(mutex);
//     totals["jobs"] += 1;
//   });

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "deadline.hpp"
#include "parking.hpp"
#include "wait_list.hpp"

namespace runtime {

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    switchPoint();
    if (!takeIfFree()) {
      lockSlowly(std::chrono::steady_clock::time_point::max());
    }
  }

  bool try_lock() {
    switchPoint();
    return takeIfFree();
  }

  bool try_lock_until(std::chrono::steady_clock::time_point deadline) {
    switchPoint();
    return takeIfFree() || lockSlowly(deadline);
  }

  template <class Duration>
  bool try_lock_until(std::chrono::time_point<std::chrono::steady_clock, Duration> deadline) {
    return try_lock_until(deadlineAt(deadline));
  }

  template <class Rep, class Period>
  bool try_lock_for(std::chrono::duration<Rep, Period> timeout) {
    return try_lock_until(deadlineAfter(timeout));
  }

  void unlock() {
    switchPoint();
    std::uint32_t held = locked;
    if (!state_.compare_exchange_strong(held, 0, std::memory_order_release, std::memory_order_relaxed)) {
      unlockSlowly();
    }
  }

 private:
  static constexpr std::uint32_t locked = 1;
  static constexpr std::uint32_t waiting = 2;  // the list is not empty: unlock takes the slow path

  struct Contender {
    std::chrono::steady_clock::time_point since;
    int passes = 0;           // unlocks by others while it was waiting
    bool woken = false;       // unparked and not yet parked again
    bool handedOver = false;  // the mutex is already its own
  };

  bool takeIfFree() {
    std::uint32_t state = state_.load(std::memory_order_relaxed);
    while ((state & locked) == 0) {
      if (state_.compare_exchange_weak(state, state | locked, std::memory_order_acquire, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  bool lockSlowly(std::chrono::steady_clock::time_point deadline);
  bool takeOrAnnounce(detail::Waiter<Contender>& waiter);
  void leave(detail::Waiter<Contender>& waiter);
  void unlockSlowly();

  std::atomic<std::uint32_t> state_{0};
  std::mutex guard_;  // guards the list and the waiting bit; never held across a park
  detail::WaitList<Contender> waiters_;
};

}  // namespace runtime
