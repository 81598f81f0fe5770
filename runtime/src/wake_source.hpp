#pragma once
// WakeSource: an outside source of wake-ups, something other than a task that
// makes parked tasks runnable.  The descriptor poller (descriptor_poller.hpp)
// is the first; a signal or a child process's exit has the same shape.  The
// task layers never name a source: they reach every one through the registry,
// WakeSources, which each source joins once, when it is made.
//
// What a source offers:
// - anyWaiting(): whether a task waits on it now.  While one does, that task
//   is not blocked for good (the every-task-blocked check stays silent), and
//   some thread must wait in the sources, or look, on its behalf.  It is
//   asked with the scheduler's lock held, so it takes no lock that the source
//   holds while it calls into the runtime: an atomic count is what it needs.
// - poll(): wakes the tasks whose events have come, without waiting.  It
//   leaves a pending interruption for the wait it was meant for.
// - wait(deadline): until an event comes, `deadline` passes or interrupt() is
//   called, then wakes the tasks whose events came; Clock::time_point::max()
//   waits without a deadline, and a deadline already past polls and takes a
//   pending interruption.
// - interrupt(): ends the wait() under way, or the next one if none is, from
//   any thread.
// - descriptor(): readable while the source has an event or an interruption
//   to take, so that the registry can wait on several sources at once.
//
// A source wakes a task as any waker does, with unpark() after winning the
// task's decision; a task calls outsideWaitBegins() before it first waits on
// a source and outsideWaitEnds() after, so that each task layer can see that
// someone waits in the sources for it.
//
//   static Doorbell* const bell = [] {
//     auto* made = new Doorbell;  // a WakeSource
//     wakeSources().add(*made);
//     return made;
//   }();

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>

namespace runtime::detail {

class WakeSource {
 public:
  using Clock = std::chrono::steady_clock;

  virtual bool anyWaiting() const = 0;
  virtual void poll() = 0;
  virtual void wait(Clock::time_point deadline) = 0;
  virtual void interrupt() = 0;
  virtual int descriptor() const = 0;

 protected:
  ~WakeSource() = default;  // sources are never destroyed
};

// Every source there is.  With one, a wait is that source's own wait, a
// single system call.  With more, the registry waits on their descriptors
// in an epoll instance of its own, beside an eventfd for its interruption,
// and then lets each source collect what came.  add() interrupts every wait
// under way, so that a waiter that chose before the add chooses again.
class WakeSources {
 public:
  using Clock = std::chrono::steady_clock;

  // Once per source, which lives for good.
  void add(WakeSource& source);
  // Whether any source exists, and so whether a waiter can wait in them.
  bool any() const { return count_.load(std::memory_order_acquire) > 0; }
  bool anyWaiting() const;
  void poll();
  void wait(Clock::time_point deadline);
  void interrupt();

 private:
  static constexpr int sourceLimit = 8;

  std::array<std::atomic<WakeSource*>, sourceLimit> sources_{};
  std::atomic<int> count_{0};
  std::mutex addMutex_;
  // Made when the second source is added.
  int epoll_ = -1;
  int interruption_ = -1;
};

// Made on first use; never destroyed.
WakeSources& wakeSources();

// Defined by each task layer: a task starts or stops waiting on a source.
// Between the two it is not blocked in the sense of the every-task-blocked
// fault, and someone must be able to wait in the sources for it.
void outsideWaitBegins();
void outsideWaitEnds();

// epoll_wait until `deadline`, to the nanosecond where the kernel can, never
// earlier; time_point::max() waits without one.  What the sources share.
int waitForEvents(int epoll, epoll_event* events, int capacity, std::chrono::steady_clock::time_point deadline);

}  // namespace runtime::detail
