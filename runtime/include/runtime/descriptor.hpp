#pragma once
// Waiting on a file descriptor: the calling task parks, not its worker.
//
// waitReadable(fd) parks the calling task until `fd` is readable: data to
// read, a connection to accept, the peer's end of the stream, or an error;
// waitWritable(fd) until a write would not block.  With a deadline (a time
// point on now()'s clock, or a duration from now, in any unit: deadline.hpp)
// the wait also ends then.  Readable(fd) and Writable(fd) are the same waits
// as select cases, beside channel cases, a Stopped case and a Deadline
// (select.hpp).  With a std::stop_token (task_group.hpp) the wait also ends
// once stop is requested.
//
// The result says why the wait ended: `ready` (a read or write may still find
// nothing to do, as after any readiness report: retry it and wait again on
// EAGAIN), `timedOut`, `stopped`, or `closed`: the descriptor was closed
// through closeDescriptor() while the task waited, or was not open at all.  A
// descriptor that is ready wins over a deadline already past, as a ready
// case does in a select: a wait with one looks and says `ready` or
// `timedOut` without waiting.  A stop requested before the wait is the same:
// the wait looks once and says `ready` or `stopped`; one requested while the
// task waits races the descriptor's readiness, and whichever comes first
// ends the wait, with nothing left watching either once it returns.
//
// Close a descriptor that any task has waited on, or passed to socket.hpp's
// calls, with closeDescriptor(), never with close(2).  The runtime keeps
// what it learned of a descriptor (its registration, whether it is known to
// be empty) from the first wait or socket call until closeDescriptor(): the system forgets a
// descriptor closed behind the runtime's back without telling anyone, so its
// waiters would wait for ever, and so may those of a later descriptor that
// gets the same number (runtime::accept() forgets for the connections it
// makes, as their numbers are new for certain).
//
// A task waiting on a descriptor is not blocked in the sense of the
// every-task-blocked fault: the world outside the process can wake it.
// Readiness is the descriptor's own; the runtime never reads or writes it.
// The descriptor must be non-blocking (O_NONBLOCK), or the retry after a
// wait could stop the worker thread and every task queued there: the first
// wait that parks registers the descriptor, and registration faults on a
// blocking one, naming it (regular files and directories, which never
// block, are exempt).
//
// A task that parks may go on on another thread, so it reads errno after a
// wait through runtime::lastError() (socket.hpp), never errno itself.
//
//   while ((count = ::read(fd, buffer, size)) < 0 && runtime::lastError() == EAGAIN) {
//     if (runtime::waitReadable(fd, std::chrono::seconds(5)) != runtime::Readiness::ready) {
//       return;  // timed out or closed
//     }
//   }
//
// How it waits (DESIGN.md): every descriptor is registered once with the
// process's one epoll instance, edge-triggered, and the runtime keeps each
// direction's readiness from the reports until a call finds it empty, so a
// wait on a descriptor known to be empty costs no system call.  The idle
// worker that waits for the earliest deadline waits in the outside sources
// of wake-ups, through their registry, instead of on its condition variable
// once a source exists, and a push that must wake it interrupts that wait.
// A busy process looks without waiting on its workers' fairness turns while
// no sleeper keeps the watch.

#include <atomic>
#include <chrono>
#include <stop_token>

#include "deadline.hpp"
#include "select.hpp"
#include "wait_list.hpp"

namespace runtime {

// No deadline: wait as long as it takes.
inline constexpr std::chrono::steady_clock::time_point noDeadline = std::chrono::steady_clock::time_point::max();

enum class Readiness { ready, timedOut, closed, stopped };

Readiness waitReadable(int fd);
Readiness waitReadable(int fd, std::chrono::steady_clock::time_point deadline);
Readiness waitReadable(int fd, std::chrono::nanoseconds timeout);
Readiness waitReadable(int fd, std::chrono::steady_clock::time_point deadline, std::stop_token stop);
Readiness waitReadable(int fd, std::stop_token stop);
Readiness waitWritable(int fd);
Readiness waitWritable(int fd, std::chrono::steady_clock::time_point deadline);
Readiness waitWritable(int fd, std::chrono::nanoseconds timeout);
Readiness waitWritable(int fd, std::chrono::steady_clock::time_point deadline, std::stop_token stop);
Readiness waitWritable(int fd, std::stop_token stop);

template <class Duration>
Readiness waitReadable(int fd, std::chrono::time_point<std::chrono::steady_clock, Duration> deadline) {
  return waitReadable(fd, deadlineAt(deadline));
}
template <class Rep, class Period>
Readiness waitReadable(int fd, std::chrono::duration<Rep, Period> timeout) {
  return waitReadable(fd, deadlineAfter(timeout));
}
template <class Duration>
Readiness waitWritable(int fd, std::chrono::time_point<std::chrono::steady_clock, Duration> deadline) {
  return waitWritable(fd, deadlineAt(deadline));
}
template <class Rep, class Period>
Readiness waitWritable(int fd, std::chrono::duration<Rep, Period> timeout) {
  return waitWritable(fd, deadlineAfter(timeout));
}

// Wakes every task waiting on `fd` with Readiness::closed, then closes it;
// returns what close(2) returned.
int closeDescriptor(int fd);

namespace detail {

// One task's wait on one descriptor, on that task's stack; the poller lists
// it while the task waits.
struct DescriptorWaiter {
  int fd = -1;
  bool writing = false;
  Task* task = nullptr;
  SelectDecision* decision = nullptr;
  int caseIndex = 0;
  bool closed = false;  // set by closeDescriptor() with the decision won
  DescriptorWaiter* previous = nullptr;
  DescriptorWaiter* next = nullptr;
  // Cleared, with release, as the last thing the poller does with the waiter.
  std::atomic<bool> listed{false};
};

class DescriptorCase : public EventCase {
 public:
  // Once this case completed: whether the descriptor was closed under it.
  bool closed() const { return waiter_.closed; }
  // For a caller that has just found the descriptor empty and told the
  // poller so: the select does not look at the descriptor before it waits,
  // which saves a system call; a report that came in between still counts.
  void waitWithoutLooking() { looks_ = false; }
  // The select of this case alone, without the machinery that more cases
  // need: until the descriptor may be ready or is closed.
  void waitAlone();

 protected:
  DescriptorCase(int fd, bool writing) { waiter_.fd = fd, waiter_.writing = writing; }
  ~DescriptorCase() = default;

 private:
  bool ready() override;
  void watch(Task& task, SelectDecision& decision, int caseIndex) override;
  void unwatch() override;

  DescriptorWaiter waiter_;
  bool looks_ = true;
};

// waitReadable or waitWritable (time_point::max(): no deadline) without
// looking first, for a caller that has just seen EAGAIN (socket.hpp).
Readiness waitAfterWouldBlock(int fd, bool writing, std::chrono::steady_clock::time_point deadline,
                              const std::stop_token& stop);

}  // namespace detail

class Readable final : public detail::DescriptorCase {
 public:
  explicit Readable(int fd) : DescriptorCase(fd, false) {}
};

class Writable final : public detail::DescriptorCase {
 public:
  explicit Writable(int fd) : DescriptorCase(fd, true) {}
};

}  // namespace runtime
