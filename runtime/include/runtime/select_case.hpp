#pragma once
// SelectCase: one thing that a select may complete, as the select sees it,
// and the kinds of case it knows how to wait on: a channel case, an event
// case, a default and a deadline.  The cases live with what they wait on:
// Receive and Send with the channel (channel.hpp), Readable and Writable
// with the descriptor waits (descriptor.hpp); Default, Deadline and Stopped,
// which the channel's own stop and timed forms use too, here.  What each
// promises is said in select.hpp.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "deadline.hpp"
#include "fault.hpp"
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

// First thing a case does as its select begins to wait, under the lock of
// the list its waiter goes on: a case whose waiter is still listed is in
// this select twice, or in another select that waits, and listing its
// waiter again would corrupt that list.
inline void faultIfCaseWaits(bool listed) {
  if (listed) {
    fault("select with a case that already waits (twice in one select, or in two at once)");
  }
}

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

// A case on an event outside any channel, such as a stop request or a
// descriptor's readiness: it needs no lock to be tried, and it tells the
// select by winning its decision.
class EventCase : public SelectCase {
 protected:
  EventCase() : SelectCase(Kind::event) {}
  ~EventCase() = default;

 private:
  friend class Selection;

  // Whether the event has happened, for certain, at whatever that costs (a
  // descriptor's is a system call).  A select asks once, before it watches;
  // from then on the watch tells it.  No cheaper hint will do: a descriptor's
  // readiness word may say empty while a report waits that nobody collects
  // until some task waits, so a select that completed another case, or its
  // default, without watching would never see the event.
  virtual bool ready() = 0;
  // From now until unwatch(), the event claims `decision` for `caseIndex`
  // and, if it wins, unparks `task`; at once if it has already happened.
  virtual void watch(Task& task, SelectDecision& decision, int caseIndex) = 0;
  // Once this returns, the event no longer refers to the select.
  virtual void unwatch() = 0;

  bool happened_ = false;  // what the select's one ready() said
};

}  // namespace detail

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

class Stopped final : public detail::EventCase {
 public:
  explicit Stopped(std::stop_token token) : token_(std::move(token)) {}

 private:
  bool ready() override { return token_.stop_requested(); }
  // Twice in one select it watches for the same decision, and the second
  // watch stands for both; a second select at once would take the first
  // one's watch away, and the first would never see the stop.
  void watch(Task& task, detail::SelectDecision& decision, int caseIndex) override {
    detail::SelectDecision* watcher = nullptr;
    detail::faultIfCaseWaits(!watcher_.compare_exchange_strong(watcher, &decision, std::memory_order_acquire) &&
                             watcher != &decision);
    watching_.emplace(token_, detail::StopClaim{&task, &decision, caseIndex});
  }
  // Waits for a wake that another thread is running to finish.
  void unwatch() override {
    watching_.reset();
    watcher_.store(nullptr, std::memory_order_release);
  }

  std::stop_token token_;
  std::atomic<detail::SelectDecision*> watcher_{nullptr};  // the select that watches, while one does
  std::optional<std::stop_callback<detail::StopClaim>> watching_;
};

}  // namespace runtime
