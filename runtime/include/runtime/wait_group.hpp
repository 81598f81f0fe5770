#pragma once
// WaitGroup: a count of outstanding work, starting at 0.
//
// add(n) adds n to the count; done() subtracts 1.  wait() blocks until the
// count is 0 and returns at once if it already is; the add() or done() that
// brings the count to 0 wakes every blocked waiter.  A count below 0 is a
// fault that ends the process, as is destroying a wait group that a task
// waits on (a count above 0 alone is no fault).  wait(stopToken) also ends
// once stop is requested (task_group.hpp), and returns whether the count
// reached 0: a count already 0 at the call wins over a stop requested
// before it.  A waiter whose stop came as the count reached 0 waits no
// longer, yet has to leave: the destructor waits for it, parked.
//
// What a task did before its done() is visible to every waiter whose wait()
// returns after that done().
//
//   runtime::WaitGroup pending;
//   pending.add(1);
//   runtime::start([&] { work(); pending.done(); });
//   pending.wait();
//   if (!pending.wait(stop)) { return; }  // stopped before the work was done

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "wait_list.hpp"

namespace runtime {

class WaitGroup {
 public:
  WaitGroup() = default;
  ~WaitGroup();
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void add(int n);
  void done();
  void wait();
  bool wait(std::stop_token stop);

 private:
  struct Nothing {};

  // The count changes without the lock while it stays above 0; it reaches 0
  // only under the lock, where waiters check it, so a waiter is never queued
  // after the wake it waits for.
  std::mutex mutex_;
  std::atomic<std::int64_t> count_{0};
  detail::WaitList<Nothing> waiters_;
  // Apart, since a waiter that a stop ended may be listed until it leaves,
  // so these are claimed one by one.  The plain ones are taken whole and
  // unread until each is woken: a stack overrun into a parked waiter's stack
  // is reported at the first wake, and a claim would read the overrun first.
  detail::WaitList<Nothing> stoppableWaiters_;
  detail::Departures departures_;  // of the stoppable waiters
};

}  // namespace runtime
