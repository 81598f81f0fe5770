#pragma once
// Signals: POSIX signals that reach the program as a stop request and as
// numbers that tasks wait for, instead of through their default action.
//
// Signals(numbers) asks for each of the signals in `numbers` (SIGINT and
// SIGTERM, say) for as long as the object lives.  Each arrival of one of them
// - requests stop on the object's std::stop_source (stopSource(),
//   stopToken()), so that select's Stopped case, sleepFor(d, token) and
//   whatever else watches the token see it; the first arrival does that
//   whether or not any task waits for a signal, and
// - is kept for the object's waits: wait() parks the calling task, not its
//   worker, until one of the object's signals has arrived that no earlier
//   wait on the object took, and returns its number; Signaled(signals) is the
//   same wait as a select case (select.hpp), beside channels, descriptors, a
//   Stopped case and a Deadline, and its number() says which signal came.
// Every object that asks for a signal sees each of its arrivals: asking twice
// for the same signal, in two objects, gives each its own stop request and
// its own waits.  On one object, each arrival is taken by one wait.  Arrivals
// that nobody has taken yet are kept as a set, as the kernel keeps ordinary
// signals: a signal that arrives again before a wait takes it is taken once,
// so a wait sees each number that arrived at least once, in no set order.
// A signal carries no data and orders no memory: what its sender did before
// sending it is not promised to be visible to the wait that takes it.
//
// While an object's stop has not been requested, or a task waits on one of
// its waits, the every-task-blocked fault stays silent: a signal may come
// from outside at any time.  So a program whose tasks all wait on something
// else for good, without watching the token, waits for its signal instead of
// ending with that fault.
//
// How a signal reaches the runtime: the first object to ask for a signal
// installs a handler for it (sigaction, with SA_RESTART), and the last one to
// go puts back what was there before, unless something replaced the handler
// meanwhile.  The handler, which may run on any thread the kernel picks,
// records the number and wakes the runtime through a descriptor, so asking
// works before or after the runtime's first use, from any thread, and changes
// no thread's signal mask.  What follows from that:
// - A signal that every thread blocks never arrives: the kernel keeps it
//   pending.  Threads the program started itself receive our signals unless
//   they block them, and a thread that takes them with sigwait() or a
//   signalfd competes with us for each one.
// - A handler that the program installs later for the same signal replaces
//   ours: from then on the signal reaches the program's handler, not us.
// - A handler the program had installed before asking is replaced while the
//   object lives, and put back afterwards.  So a signal sent as the last
//   object that asks for it goes may meet the old action instead, whose
//   default may end the process: the kernel may deliver it on another thread
//   after the handler is back.  A program that sends itself a signal keeps
//   an object that asks for it alive until the signal has come.
// - A system call that a signal interrupts in another thread of the program
//   returns EINTR when SA_RESTART cannot restart it (as for any handler).
// - SIGKILL and SIGSTOP cannot be caught, and SIGSEGV, SIGBUS, SIGFPE,
//   SIGILL, SIGTRAP and SIGSYS report faults of the thread that raises them,
//   which cannot go on past one: asking for any of these, or for a number that
//   is no signal, is a fault that ends the process and names the number.
//
// The stop is requested by whichever runtime thread collects the arrival,
// often outside any task: the token's callbacks run there, so they must not
// park (requesting another stop, as TaskGroup::requestStop() does, is fine).
//
// Asking is a use of the runtime: set the worker count (workers.hpp) before.
// A Signals object must outlive every Signaled case made from it; one that is
// destroyed while a task waits on it is a fault.
//
//   runtime::Signals shutdown{SIGINT, SIGTERM};
//   runtime::TaskGroup group;
//   std::stop_callback stopGroup(shutdown.stopToken(), [&] { group.requestStop(); });
//   group.start([](std::stop_token stop) { serve(stop); });
//   int number = shutdown.wait();  // the group is stopping already
//
//   runtime::Receive job(jobs);
//   runtime::Signaled signaled(shutdown);
//   if (runtime::select(job, signaled) == 1) { log(signaled.number()); }

#include <cstdint>
#include <initializer_list>
#include <stop_token>

#include "select_case.hpp"
#include "wait_list.hpp"

namespace runtime {

namespace detail {
class SignalSource;
}  // namespace detail

class Signals {
 public:
  Signals(std::initializer_list<int> numbers);
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;
  ~Signals();

  std::stop_source stopSource() const { return stop_; }
  std::stop_token stopToken() const { return stop_.get_token(); }

  // The number of a signal that arrived and no other wait took; parks the
  // calling task until there is one.
  int wait();

 private:
  friend class detail::SignalSource;

  std::stop_source stop_;
  // Bit n - 1 stands for signal n.  The rest is guarded by the source's lock.
  std::uint64_t asked_ = 0;
  std::uint64_t arrived_ = 0;  // not yet taken by a wait
  bool stopOwed_ = true;       // an arrival is still to request stop
  detail::WaitList<int> waiters_;
  Signals* previous_ = nullptr;
  Signals* next_ = nullptr;
};

class Signaled final : public detail::EventCase {
 public:
  explicit Signaled(Signals& signals) : signals_(signals) {}
  // A number this case took for a select that then completed another case
  // goes back to the object, for its next wait.
  ~Signaled();

  // Once the case completed: the signal's number; 0 before.
  int number() const { return completed() ? waiter_.payload : 0; }

 private:
  bool ready() override;
  void watch(Task& task, detail::SelectDecision& decision, int caseIndex) override;
  void unwatch() override;

  Signals& signals_;
  detail::Waiter<int> waiter_{nullptr, 0};  // its payload the number, once taken
};

}  // namespace runtime
