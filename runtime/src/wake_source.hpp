#pragma once
// WakeSource: an outside source of wake-ups, something other than a task that
// makes parked tasks runnable.  The descriptor poller (descriptor_poller.hpp)
// is the first; a signal or a child process's exit has the same shape.  The
// task layers never name a source: they reach every one through the registry,
// WakeSources, which each source joins once, when it is made.
//
// The registry owns the one epoll instance that every source's descriptors
// are watched in, so that a waiter makes one epoll_wait however many sources
// there are, and no readiness is checked through an epoll instance nested in
// another.  A source joins with add(), which gives it its number; it then
// watches its descriptors in epoll() itself, each event carrying
// eventData(number, payload), and whoever collects the events hands each to
// its source's report() with that payload.
//
// What a source offers:
// - anyWaiting(): whether a task waits on it now.  While one does, that task
//   is not blocked for good (the every-task-blocked check stays silent), and
//   some thread must wait in the sources, or look, on its behalf.  It is
//   asked with the scheduler's lock held, so it takes no lock that the source
//   holds while it calls into the runtime: an atomic count is what it needs.
//   A woken task counts until it runs again, not until its waker takes it
//   off the source's list: in between it is parked, and a check that found
//   no waiter then would report every task blocked.
// - report(payload, events): one of its descriptors reported `events`; it
//   wakes the tasks they are for.  Called by the thread that waits or polls,
//   from any thread, never for a source that has not joined.
//
// What the registry offers:
// - poll(): hands every event that has come to its source, without waiting.
//   It leaves a pending interruption for the wait it was meant for.
// - wait(deadline): until an event comes, `deadline` passes or interrupt() is
//   called, then hands what came to the sources; Clock::time_point::max()
//   waits without a deadline, and a deadline already past polls and takes a
//   pending interruption.  The events of a source that joins, or of a
//   descriptor watched, while a wait is under way end that wait as any do.
// - interrupt(): ends the wait() under way, or the next one if none is, from
//   any thread, through an eventfd of the registry's own.
//
// A source wakes a task as any waker does, with unpark() after winning the
// task's decision; a task calls outsideWaitBegins() before it first waits on
// a source and outsideWaitEnds() after, so that each task layer can see that
// someone waits in the sources for it.
//
//   static Doorbell* const bell = [] {
//     auto* made = new Doorbell;  // a WakeSource
//     made->number = wakeSources().add(*made);
//     made->watchRing();  // epoll_ctl(wakeSources().epoll(), ...)
//     return made;
//   }();

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace runtime::detail {

class WakeSource {
 public:
  virtual bool anyWaiting() const = 0;
  virtual void report(std::uint64_t payload, std::uint32_t events) = 0;

 protected:
  ~WakeSource() = default;  // sources are never destroyed
};

// Every source there is, and the epoll instance their descriptors share.
class WakeSources {
 public:
  using Clock = std::chrono::steady_clock;

  // A payload's bits; the source's number takes the rest of an event's data.
  static constexpr int payloadBits = 56;
  static constexpr std::uint64_t eventData(int source, std::uint64_t payload) {
    return std::uint64_t(source) << payloadBits | payload;
  }

  // Once per source, which lives for good: its number, for eventData().
  // epoll() is valid from the first add() on.
  int add(WakeSource& source);
  int epoll() const { return epoll_; }
  // Whether any source exists, and so whether a waiter can wait in them.
  bool any() const { return count_.load(std::memory_order_acquire) > 0; }
  bool anyWaiting() const;
  void poll();
  void wait(Clock::time_point deadline) { collect(deadline, true); }
  void interrupt();

 private:
  static constexpr int sourceLimit = 8;

  // Without `interruptible`, a pending interruption is left for the wait
  // that is.
  void collect(Clock::time_point deadline, bool interruptible);

  std::array<std::atomic<WakeSource*>, sourceLimit> sources_{};
  std::atomic<int> count_{0};
  std::mutex addMutex_;
  // Made by the first add(), and read only once any() has seen it.
  int epoll_ = -1;
  int interruption_ = -1;  // an eventfd, readable while an interruption is pending
};

// Made on first use; never destroyed.
WakeSources& wakeSources();

// Defined by each task layer: a task starts or stops waiting on a source.
// Between the two it is not blocked in the sense of the every-task-blocked
// fault, and someone must be able to wait in the sources for it.
void outsideWaitBegins();
void outsideWaitEnds();

}  // namespace runtime::detail
