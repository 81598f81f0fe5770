#pragma once
// select(cases...): waits on several channels at once and completes exactly
// one of its cases, returning that case's position among the arguments.
//
// Cases: Receive(channel) takes a value (or learns that the channel is closed:
// a closed channel is always ready); Send(channel, value) hands one over;
// Stopped(stopToken) is ready once stop has been requested (task_group.hpp);
// Default() is taken at once if no other case is ready; Deadline(time point or
// duration) is taken if no other case has completed by then, and never
// earlier.  At most one Default and one Deadline; any number of channel
// cases, of any capacities and value types, the same channel more than once
// if need be.  A send case on a closed channel is the same fault as send().
// A case object serves one select; completed() says whether it was the one.
//
// Among ready cases one is picked uniformly at random, so no channel starves
// another.  If none is ready, the task waits on every case at once; the first
// counterpart to match (a plain send or receive, a close, another select, or
// the deadline) completes exactly one case, and every other wait is withdrawn
// before select returns: no value is lost, taken twice or half sent.  The
// visibility rules are the channel's own.
//
// What follows from that, and is easy to miss:
// - A Send case on a closed channel faults only if it is the case picked: a
//   ready Receive beside it may be picked instead, and then nothing faults.
// - A Deadline already past never beats a ready case; it is taken only when
//   no channel case is ready.
// - Deadline(duration) counts from when the case object is made, not from
//   the call to select().  Either takes any unit, and one too far off for
//   the clock waits for ever (deadline.hpp).
// - Closing a channel while a select waits to send on it is the same fault as
//   closing it under a blocked send(), Deadline or not.
//
//   runtime::Receive job(jobs);
//   runtime::Receive stop(stopSignal);
//   switch (runtime::select(job, stop, runtime::Deadline(std::chrono::milliseconds(50)))) {
//     case 0: run(*job.value); break;   // job.value is empty if `jobs` was closed
//     case 1: return;
//     case 2: reportIdle(); break;
//   }
//
// How it waits (the why is in DESIGN.md): first each channel is tried on its
// own, in random order.  Only if none is ready are all of its channels locked
// together, in address order so that selects sharing channels cannot
// deadlock, tried once more, and given a waiter each that points to one
// decision word; then the task parks.  A counterpart that takes a select's
// waiter off a list must win that word first (a compare-and-swap), and drops
// the waiter if the select was already won; the deadline competes for the
// same word.  Since a select registers nowhere until it holds every lock,
// two selects never need to win each other's words at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "channel.hpp"
#include "deadline.hpp"
#include "fault.hpp"
#include "timed_parking.hpp"
#include "wait_list.hpp"

namespace runtime {

class SelectCase;

namespace detail {
std::size_t selectAmong(SelectCase* const* cases, std::size_t count);
class Selection;
}  // namespace detail

class SelectCase {
 public:
  SelectCase(const SelectCase&) = delete;
  SelectCase& operator=(const SelectCase&) = delete;

  bool completed() const { return completed_; }

 protected:
  enum class Kind { channel, event, otherwise, deadline };
  explicit SelectCase(Kind kind, std::chrono::steady_clock::time_point deadline = {})
      : kind_(kind), deadline_(deadline) {}
  ~SelectCase() = default;

 private:
  friend class detail::Selection;

  Kind kind_;
  bool completed_ = false;
  std::chrono::steady_clock::time_point deadline_;  // of a Deadline
};

namespace detail {

// A case on a channel, as the select sees it: its channel's mutex, a hint
// read without the lock that is false when the case plainly cannot complete
// now (so the first pass need not take the lock; stale at worst), and
// operations that all but withdraw() call with the mutex held.  The two
// fields are plain data because the select reads them for every case on
// every call.
class ChannelCase : public SelectCase {
 protected:
  ChannelCase(std::mutex& mutex, const std::atomic<bool>& readinessHint)
      : SelectCase(Kind::channel), mutex_(mutex), readinessHint_(readinessHint) {}
  ~ChannelCase() = default;

 private:
  friend class Selection;

  std::mutex& mutex() { return mutex_; }
  bool mayBeReady() const { return readinessHint_.load(std::memory_order_relaxed); }
  // Completes the case now if it can; names the counterpart to wake.
  virtual bool attempt(Task*& counterpartToWake) = 0;
  virtual void enqueue(Task& task, SelectDecision& decision, int caseIndex) = 0;
  virtual void withdraw() = 0;

  std::mutex& mutex_;
  const std::atomic<bool>& readinessHint_;
};

// A case on an event outside any channel, such as a stop request: it needs
// no lock to be tried, and it tells the select by winning its decision.
class EventCase : public SelectCase {
 protected:
  EventCase() : SelectCase(Kind::event) {}
  ~EventCase() = default;

 private:
  friend class Selection;

  virtual bool ready() = 0;
  // From now until unwatch(), the event claims `decision` for `caseIndex`
  // and, if it wins, unparks `task`; at once if it has already happened.
  virtual void watch(Task& task, SelectDecision& decision, int caseIndex) = 0;
  // Once this returns, the event no longer refers to the select.
  virtual void unwatch() = 0;
};

}  // namespace detail

template <class T>
class Receive final : public detail::ChannelCase {
 public:
  explicit Receive(Channel<T>& channel) : ChannelCase(channel.mutex_, channel.receivable_), channel_(channel) {}

  // Once this case completed: the value received, or empty if the channel was closed.
  std::optional<T> value;

 private:
  bool attempt(Task*& senderToWake) override {
    value.reset();
    return channel_.attemptReceive(value, senderToWake) == Channel<T>::Attempt::done;
  }
  void enqueue(Task& task, detail::SelectDecision& decision, int caseIndex) override {
    waiter_ = {&task, &value, &decision, caseIndex};
    channel_.receivers_.push(waiter_);
    channel_.refreshReadiness();
  }
  void withdraw() override {
    channel_.receivers_.remove(waiter_);
    channel_.refreshReadiness();
  }

  Channel<T>& channel_;
  detail::Waiter<std::optional<T>*> waiter_{nullptr, nullptr};
};

template <class T>
class Send final : public detail::ChannelCase {
 public:
  Send(Channel<T>& channel, T value)
      : ChannelCase(channel.mutex_, channel.sendable_), channel_(channel), value_(std::move(value)) {}

  // The value, for as long as the case has not completed: a select that
  // picked another case leaves it here, to be taken back.
  T& unsent() { return value_; }

 private:
  bool attempt(Task*& receiverToWake) override {
    auto attempt = channel_.attemptSend(value_, receiverToWake);
    if (attempt == Channel<T>::Attempt::closed) {
      detail::fault("send on a closed channel");
    }
    return attempt == Channel<T>::Attempt::done;
  }
  void enqueue(Task& task, detail::SelectDecision& decision, int caseIndex) override {
    waiter_ = {&task, &value_, &decision, caseIndex};
    channel_.senders_.push(waiter_);
    channel_.refreshReadiness();
  }
  void withdraw() override {
    channel_.senders_.remove(waiter_);
    channel_.refreshReadiness();
  }

  Channel<T>& channel_;
  T value_;
  detail::Waiter<T*> waiter_{nullptr, nullptr};
};

class Stopped final : public detail::EventCase {
 public:
  explicit Stopped(std::stop_token token) : token_(std::move(token)) {}

 private:
  struct Wake {
    Task* task;
    detail::SelectDecision* decision;
    int caseIndex;
    void operator()() const {
      if (decision->claim(caseIndex)) {
        unpark(*task);
      }
    }
  };

  bool ready() override { return token_.stop_requested(); }
  void watch(Task& task, detail::SelectDecision& decision, int caseIndex) override {
    watching_.emplace(token_, Wake{&task, &decision, caseIndex});
  }
  // Waits for a wake that another thread is running to finish.
  void unwatch() override { watching_.reset(); }

  std::stop_token token_;
  std::optional<std::stop_callback<Wake>> watching_;
};

class Default final : public SelectCase {
 public:
  Default() : SelectCase(Kind::otherwise) {}
};

class Deadline final : public SelectCase {
 public:
  explicit Deadline(std::chrono::steady_clock::time_point at) : SelectCase(Kind::deadline, at) {}
  template <class Duration>
  explicit Deadline(std::chrono::time_point<std::chrono::steady_clock, Duration> at) : Deadline(deadlineAt(at)) {}
  // Measured from now(), which is virtual time under schedule exploration.
  template <class Rep, class Period>
  explicit Deadline(std::chrono::duration<Rep, Period> after) : Deadline(deadlineAfter(after)) {}
};

// Any number of cases known only at run time; at most one Default and one
// Deadline among them, or the select is a fault.
inline std::size_t select(std::span<SelectCase* const> cases) {
  return detail::selectAmong(cases.data(), cases.size());
}

template <class... Cases>
requires(std::is_base_of_v<SelectCase, std::remove_cvref_t<Cases>>&&...) std::size_t select(Cases&&... cases) {
  static_assert((std::is_same_v<std::remove_cvref_t<Cases>, Default> + ... + 0) <= 1, "at most one Default");
  static_assert((std::is_same_v<std::remove_cvref_t<Cases>, Deadline> + ... + 0) <= 1, "at most one Deadline");
  SelectCase* all[] = {&cases...};
  return detail::selectAmong(all, sizeof...(Cases));
}

namespace detail {

// A value not sent goes back to the caller.
template <class T>
SendResult sendUntil(Channel<T>& channel, T& value, std::chrono::steady_clock::time_point deadline) {
  Send send(channel, std::move(value));
  Deadline expiry(deadline);
  if (select(send, expiry) == 0) {
    return SendResult::sent;
  }
  value = std::move(send.unsent());
  return SendResult::timedOut;
}

template <class T>
ReceiveResult<T> receiveUntil(Channel<T>& channel, std::chrono::steady_clock::time_point deadline) {
  Receive receive(channel);
  Deadline expiry(deadline);
  if (select(receive, expiry) == 1) {
    return {ReceiveStatus::timedOut, std::nullopt};
  }
  if (!receive.value.has_value()) {
    return {ReceiveStatus::closed, std::nullopt};
  }
  return {ReceiveStatus::received, std::move(receive.value)};
}

}  // namespace detail

}  // namespace runtime
