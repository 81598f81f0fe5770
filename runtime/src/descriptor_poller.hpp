#pragma once
// What the process knows of each descriptor, and the tasks waiting on
// descriptors (descriptor.hpp), shared by every task layer.  The descriptors
// are watched in the sources' shared epoll instance (wake_source.hpp).
//
// Invariants:
// - A descriptor is registered once, edge-triggered for both directions, at
//   its first wait or its first socket call (connect() aside), and stays
//   registered until closeDescriptor().  Registration faults on a descriptor
//   left blocking, which would stop the worker in its system call.  So a
//   descriptor's state here outlives any one wait, and a descriptor closed
//   behind the runtime's back leaves a state that a new descriptor of the
//   same number would inherit (accept() forgets it for the descriptors it
//   makes).  Each close or forget moves the number's generation on, and a
//   registration's events carry the generation they were made for: an event
//   collected before a close and reported after it is dropped, not taken for
//   news of the next descriptor with that number.
// - Each direction's readiness bit is set by every report of that direction
//   and cleared only by a task that found the direction empty (EAGAIN, or a
//   short read or write on a stream) and only if no report came since the
//   task took its snapshot (the count of reports in the same word tells),
//   and, once the direction has ended (hang-up or error), only by a call
//   that would block or a look that found nothing, which shows that the end
//   is over (a datagram socket's error, once returned), never by a short
//   read or write, after which the end is still to be read.  So
//   a clear bit means that a report is still to come, or, on a descriptor
//   not yet registered, that its registration at the first wait will bring
//   one if it is ready then; a task may wait for it without a system call.
//   Nobody need collect the reports while no task waits, so a call that
//   will not wait (its deadline has passed) makes its system call whatever
//   the bit says.
// - A waiter is listed from watch() until it is woken or unwatched, and it
//   is woken only under its descriptor's lock, after winning its decision;
//   bits are set under that lock too, and watch() checks them under it, so
//   no report falls between the check and the listing.  Unlisting is the
//   last the waker does with the waiter, so once unwatch() returns, the
//   poller no longer refers to it.
// - Each descriptor has a lock of its own, and its state a cache line of its
//   own: tasks on different descriptors never wait for each other here, and
//   a wake holds only the lock of the descriptor it reports.
//
// It is an outside source of wake-ups (wake_source.hpp), and who waits in it
// is each task layer's choice, through the registry of sources.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "runtime/descriptor.hpp"
#include "runtime/src/wake_source.hpp"

namespace runtime::detail {

// One descriptor number's readiness word and waiters.
struct alignas(64) DescriptorState {
  static constexpr std::uint32_t readable = 1;
  static constexpr std::uint32_t writable = 2;
  // The end of the stream or an error was reported: it stays readable
  // (writable), though no edge will say so again, until a call finds it
  // empty all the same.
  static constexpr std::uint32_t readEnded = 4;
  static constexpr std::uint32_t writeEnded = 8;
  static constexpr std::uint32_t stream = 16;                    // a short read or write leaves the direction empty
  static constexpr std::uint32_t registered = 32;                // with the epoll instance
  static constexpr std::uint32_t alwaysReady = 64;               // epoll refuses it (a regular file): never waits
  static constexpr std::uint32_t socket = 128;                   // a stream socket: recv and send skip the file layer
  static constexpr std::uint32_t nonBlocking = 256;              // checked to be so (or never to block)
  static constexpr std::uint32_t oneReport = 512;                // the bits above it count reports
  static constexpr std::uint32_t unknown = readable | writable;  // try the call first

  static constexpr std::uint32_t direction(bool writing) { return writing ? writable : readable; }
  static constexpr std::uint32_t ended(bool writing) { return writing ? writeEnded : readEnded; }

  std::atomic<std::uint32_t> readiness{unknown};
  // Held to list, wake or unlist a waiter, to register and to close.
  std::mutex mutex;
  DescriptorWaiter* waiters = nullptr;  // newest first, under `mutex`
  // Under `mutex`: moves on each time the number's descriptor is closed or
  // forgotten, and each registration's events carry it, so that an event of
  // a descriptor gone is known for one.
  std::uint32_t generation = 0;
};

class DescriptorPoller final : public WakeSource {
 public:
  // Made on first use; never destroyed.
  static DescriptorPoller& instance();
  // Null until some task first uses a descriptor through the runtime.
  static DescriptorPoller* existing() { return instance_.load(std::memory_order_acquire); }

  // The readiness word of `fd` as it is now (DescriptorState's bits); for a
  // number the poller cannot hold, `unknown`.
  std::uint32_t readiness(int fd);
  // The same for a call about to make its system call on `fd`: the first
  // such call registers the descriptor, so that a blocking one is a fault
  // before its call could block the worker, and a stream socket is known to
  // be one from its first call.
  std::uint32_t readinessForCall(int fd);
  // The fault for a blocking `fd` alone, checked once per descriptor, for
  // connect(), which must not register a socket before its connection is
  // underway: an unconnected socket reports a hang-up, which would mark both
  // directions ended for good.
  void requireNonBlocking(int fd);
  // `fd` was found empty in the direction after `snapshot` was taken: clear
  // that direction's bit unless a report came since.  A call that would
  // block, or a look that found nothing, shows that the direction has not
  // ended either, whatever was reported: a datagram socket's error is over
  // once a call has returned it.  A short read or write on a stream
  // (`shortTransfer`) shows no such thing, as the end comes after the last
  // bytes, and leaves an end reported in place.
  void consumed(int fd, bool writing, std::uint32_t snapshot, bool shortTransfer = false);
  // `fd` was just made: whatever is known of its number belongs to a
  // descriptor closed behind the runtime's back.
  void forget(int fd);

  void watch(DescriptorWaiter& waiter);
  void unwatch(DescriptorWaiter& waiter);
  int close(int fd);

  // The source's side (wake_source.hpp): the tasks of a ready descriptor
  // are woken.
  void report(std::uint64_t payload, std::uint32_t events) override;
  bool anyWaiting() const override { return waiting_.load(std::memory_order_acquire) != 0; }

 private:
  // Descriptor states in pages made on first use and never freed, so that a
  // state's address stays valid for the epoll events that carry it.
  static constexpr int statesPerPage = 1024;
  static constexpr int pageCount = 4096;  // past the kernel's default ceiling on descriptors (2^20)

  DescriptorPoller();
  DescriptorState* find(int fd);                      // null where the number cannot be held
  bool registerOnce(int fd, DescriptorState& state);  // state.mutex held; false if `fd` is not open
  // Completes the waiter's case if it wins the decision.
  void finish(DescriptorWaiter& waiter, bool closed);
  // The rest with state.mutex held.
  void wake(DescriptorWaiter& waiter, DescriptorState& state, bool closed);  // finish, then unlist
  void unlist(DescriptorWaiter& waiter, DescriptorState& state);
  void wakeAll(DescriptorState& state);  // with `closed`, then the state forgets
  void report(DescriptorState& state, std::uint32_t events, std::uint32_t generation);
  // What an epoll event carries for this source: the number and its
  // generation.
  static constexpr int numberBits = 22;
  static_assert(std::int64_t{statesPerPage} * pageCount <= std::int64_t{1} << numberBits);
  static_assert(numberBits + 32 <= WakeSources::payloadBits);
  std::uint64_t eventFor(int fd, std::uint32_t generation) const {
    return WakeSources::eventData(number_, std::uint64_t{generation} << numberBits | static_cast<std::uint32_t>(fd));
  }

  static std::atomic<DescriptorPoller*> instance_;
  int epoll_;   // the sources' shared instance
  int number_;  // as a source
  // Apart from the pages, which every call reads, since every wait and wake
  // writes it.
  alignas(64) std::atomic<int> waiting_{0};
  alignas(64) std::atomic<DescriptorState*> pages_[pageCount] = {};
};

}  // namespace runtime::detail
