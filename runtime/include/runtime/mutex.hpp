#pragma once
// Mutex: mutual exclusion between tasks.  lock() blocks while another task
// holds the mutex; unlock() releases it and wakes a waiting task, if any;
// try_lock() takes it only if that needs no wait; try_lock_until() and
// try_lock_for() wait at most until the deadline, in any unit (deadline.hpp:
// too far off waits for good).  The standard names let std::lock_guard,
// std::unique_lock and std::scoped_lock work with it.
//
// A lock takes no stop token (task_group.hpp): it is held for short, bounded
// work, and a lock that gave up on a stop would leave the caller without the
// mutex in code that assumes it holds it.  Stop the wait that comes before
// the lock instead.
//
// The mutex knows which task holds it (the main task is a task too), so
// misuse ends the process with a fault instead of breaking mutual exclusion
// or hanging unseen: an unlock by a task that does not hold it ("unlock of
// an unlocked mutex", "unlock of a mutex held by another task"), and a
// lock() or timed lock by the task that already holds it, which would wait
// for itself for good ("lock of a mutex by the task that already holds
// it"; a timed lock faults whatever its deadline).  A try_lock() by the
// holder returns false, as for any held mutex.  The check costs a look-up
// of the calling task and a plain store on each lock, and the look-up and a
// compare on each unlock.  A task that ends while it holds the mutex leaves
// it held, and a later task given the same record could unlock it unseen.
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
// once the oldest waiter has seen `passesBeforeHandOff` unlocks by others,
// or has waited `patience` (both set in mutex.cpp), the unlock hands the
// mutex straight to it, never letting it look free.  Waiters keep their
// order, so each gets the mutex within `passesBeforeHandOff` unlocks of
// becoming the oldest, whatever the scheduler does: the count bounds the
// wait where time cannot (under schedule exploration, time passes only when
// chosen), `patience` where holders hold for long.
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
    Task& me = currentTask();
    if (!takeIfFree()) {
      lockSlowly(me, std::chrono::steady_clock::time_point::max());
    }
    holder_.store(&me, std::memory_order_relaxed);
  }

  bool try_lock() {
    switchPoint();
    if (!takeIfFree()) {
      return false;
    }
    holder_.store(&currentTask(), std::memory_order_relaxed);
    return true;
  }

  bool try_lock_until(std::chrono::steady_clock::time_point deadline) {
    switchPoint();
    Task& me = currentTask();
    if (!takeIfFree() && !lockSlowly(me, deadline)) {
      return false;
    }
    holder_.store(&me, std::memory_order_relaxed);
    return true;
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
    if (holder_.load(std::memory_order_relaxed) != &currentTask()) {
      faultOnUnlockByOther();
    }
    // Cleared before the release, so that a task that finds the mutex held
    // never reads its own name left over from an earlier hold.
    holder_.store(nullptr, std::memory_order_relaxed);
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

  bool lockSlowly(Task& me, std::chrono::steady_clock::time_point deadline);
  bool takeOrAnnounce(detail::Waiter<Contender>& waiter);
  void leave(detail::Waiter<Contender>& waiter);
  void unlockSlowly();
  [[noreturn]] void faultOnUnlockByOther() const;

  std::atomic<std::uint32_t> state_{0};
  // Set by the task whose lock returns, and cleared by its unlock before the
  // release, so that only a task that holds the mutex finds its own name
  // here; while a hand-off is under way it names nobody.
  std::atomic<Task*> holder_{nullptr};
  std::mutex guard_;  // guards the list and the waiting bit; never held across a park
  detail::WaitList<Contender> waiters_;
};

}  // namespace runtime
