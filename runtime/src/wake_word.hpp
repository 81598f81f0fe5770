#pragma once
// WakeWord: the wake state of one task, the heart of park() and unpark().
//
// A task that switches away (a lightweight task) parks in two steps: before
// it switches it tries consumeWake(); once it is off its stack, its worker
// calls settleParked().  A task that blocks its own thread calls
// announceBlock() and, if that says so, blockThread(); or blockThreadUntil().
// The waker calls notify() (or wakeThread() for a thread).
// Whichever side comes second sees the other's mark, so a wake is never lost,
// and the acquire-release exchanges carry what the waker did to the woken.
//
// park() and unpark() (parking.hpp) are these steps: on the lightweight layer
// in task_operations.cpp, where a parking task switches out with After::Park
// and its worker's loop settles it (worker_loop.cpp), and an unpark that
// finds the task parked makes it runnable on the waker's worker; on the
// thread-per-task layer in threads.cpp, every task blocking its own thread.

#include <atomic>
#include <chrono>
#include <ctime>

#include "runtime/timed_parking.hpp"

namespace runtime::detail {

class WakeWord {
 public:
  // Park, first step: true if a wake was already pending (do not park).
  bool consumeWake() { return state_.exchange(running, std::memory_order_acq_rel) == notified; }

  // Park, second step, once the task is off its stack: true if a wake came
  // in between and the task must be made runnable at once.
  bool settleParked() { return state_.exchange(parked, std::memory_order_acq_rel) == notified; }

  // Called by the task itself when it runs again after a park.
  void resumed() { state_.store(running, std::memory_order_relaxed); }

  // Unpark: true if the task was parked and must be made runnable by the caller.
  bool notify() { return state_.exchange(notified, std::memory_order_acq_rel) == parked; }

  // Park for a task that blocks its own thread, first step: false if a wake
  // was already pending (do not block).  Until the wake, blockedNow() is true.
  bool announceBlock();
  // Second step: blocks the thread until the wake.
  void blockThread();
  // As parkUntil() (timed_parking.hpp) describes it, both steps in one; true
  // if an unpark woke the thread, false if the deadline did.
  bool blockThreadUntil(std::chrono::steady_clock::time_point deadline, Expiry& expiry);
  // Unpark for a task that blocks its own thread.
  void wakeThread();

  bool blockedNow() const { return state_.load(std::memory_order_acquire) == parked; }

 private:
  bool sleepWhileParked(const ::timespec* deadline);

  static constexpr int running = 0;
  static constexpr int notified = 1;
  static constexpr int parked = 2;

  std::atomic<int> state_{running};
};

}  // namespace runtime::detail
