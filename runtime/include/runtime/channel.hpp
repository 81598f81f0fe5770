#pragma once
// Channel<T>: a first-in-first-out queue of values between tasks, with a
// capacity fixed when it is created.
//
// send(value) blocks while the channel already holds `capacity` values and no
// receiver is waiting; with capacity 0 it returns only once a receiver has
// taken the value (a rendezvous).  A sender blocked on a full channel is woken
// by the receive that makes room for its value.
//
// receive() returns the oldest value, blocking while the channel is empty and
// open; on a closed, empty channel it returns std::nullopt at once.  A blocked
// receiver is woken by the send that hands it a value or by close().
//
// close() marks the channel closed and wakes every blocked receiver; values
// already queued are still delivered.  Sending on a closed channel, closing
// while a sender is blocked, and closing twice are faults that end the process,
// as is destroying a channel that a task waits on (in a select too).
//
// trySend() and tryReceive() never block: they do what send() and receive()
// would do at once, or report that they would have to wait (full, empty), or
// that the channel is closed; trySend() on a closed channel is no fault.
// sendUntil() and receiveUntil() (or ...For() with a duration; any unit,
// deadline.hpp) block at most until the deadline and then report timedOut;
// sendUntil() on a closed channel is the same fault as send().  A try or
// timed send that does not complete leaves the value with the caller: one
// passed with std::move is still there to send again (a job held by a
// std::unique_ptr is not lost).
// With a std::stop_token (task_group.hpp), send(), receive() and the timed
// forms also end once stop is requested, and report stopped; a stopped send
// leaves the value with the caller as a timed one does.  What can be done at
// the call wins over a stop requested before it: a value already waiting is
// received, room already free takes the value, and a closed channel reports
// closed (or faults, for a send).  Once the call waits, whichever comes
// first wins, and the other finds nothing taken: a value sent to a receive
// that a stop ended stays in the channel for the next receive, and a
// receive that made room for a stopped send does not get its value.
// To wait on several channels at once, see select.hpp; its channel cases,
// Receive(channel) and Send(channel, value), are defined here.
//
// A value's move (its copy, for a type without one) that throws inside the
// channel, as it goes to a waiting receiver, into the buffer or out of it,
// ends the process: the waiter it was meant for would never be woken.  One
// that throws as the value is passed in leaves the channel untouched.
//
// What a sender did before send() is visible to the receiver that takes its
// value; what the closer did before close() is visible to every receive that
// reports the channel closed.
//
//   runtime::Channel<int> numbers(8);
//   runtime::start([&] { numbers.send(1); numbers.close(); });
//   for (int number : numbers) { use(number); }  // receives until closed
//   if (auto late = numbers.receiveFor(std::chrono::milliseconds(5)); late.status == runtime::ReceiveStatus::timedOut)
//   {}
//   for (auto job = jobs.receive(stop); job.status == runtime::ReceiveStatus::received; job = jobs.receive(stop)) {
//     run(*job.value);
//   }

#include <atomic>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "deadline.hpp"
#include "fault.hpp"
#include "parking.hpp"
#include "ring.hpp"
#include "select_case.hpp"
#include "timed_parking.hpp"
#include "wait_list.hpp"

namespace runtime {

enum class SendResult { sent, full, closed, timedOut, stopped };
enum class ReceiveStatus { received, empty, closed, timedOut, stopped };

template <class T>
struct ReceiveResult {
  ReceiveStatus status;
  std::optional<T> value;  // with `received` only
};

template <class T>
class Channel;

namespace detail {
// Defined below: the timed forms are selects with a deadline.
template <class T>
SendResult sendUntil(Channel<T>& channel, T& value, std::chrono::steady_clock::time_point deadline);
template <class T>
ReceiveResult<T> receiveUntil(Channel<T>& channel, std::chrono::steady_clock::time_point deadline);
template <class T>
SendResult sendUntil(Channel<T>& channel, T& value, std::chrono::steady_clock::time_point deadline,
                     const std::stop_token& stop);
template <class T>
ReceiveResult<T> receiveUntil(Channel<T>& channel, std::chrono::steady_clock::time_point deadline,
                              const std::stop_token& stop);
}  // namespace detail

template <class T>
class Send;
template <class T>
class Receive;

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : buffer_(capacity) { refreshReadiness(); }
  // A waiter still listed belongs to a task that would never be woken, or to
  // a select that will still withdraw from this channel.
  ~Channel() {
    std::lock_guard lock(mutex_);
    if (!senders_.empty() || !receivers_.empty()) {
      detail::fault("destruction of a channel that a task waits on");
    }
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void send(T value) {
    switchPoint();
    std::unique_lock lock(mutex_);
    Task* receiver = nullptr;
    switch (attemptSend(value, receiver)) {
      case Attempt::closed:
        detail::fault("send on a closed channel");
      case Attempt::done:
        lock.unlock();
        wake(receiver);
        return;
      case Attempt::mustWait: {
        detail::Waiter<T*> sender{&currentTask(), &value};
        senders_.push(sender);
        refreshReadiness();
        // Read under the lock: once it is released, the receiver may take the
        // value and the channel be gone before this task parks.
        detail::WaitReason reason{detail::WaitReason::Send, buffer_.capacity()};
        lock.unlock();
        park(reason);
        return;
      }
    }
  }

  std::optional<T> receive() {
    switchPoint();
    std::unique_lock lock(mutex_);
    std::optional<T> value;
    Task* sender = nullptr;
    if (attemptReceive(value, sender) == Attempt::mustWait) {
      detail::Waiter<std::optional<T>*> receiver{&currentTask(), &value};
      receivers_.push(receiver);
      refreshReadiness();
      detail::WaitReason reason{detail::WaitReason::Receive, buffer_.capacity()};  // under the lock, as in send()
      lock.unlock();
      park(reason);
      return value;
    }
    lock.unlock();
    wake(sender);
    return value;
  }

  void close() {
    switchPoint();
    std::unique_lock lock(mutex_);
    if (closed_) {
      detail::fault("close of a closed channel");
    }
    if (senders_.anyClaimable()) {
      detail::fault("close of a channel with a blocked sender");
    }
    closed_ = true;
    auto* receivers = receivers_.takeAllClaimed();
    refreshReadiness();
    lock.unlock();
    detail::unparkAll(receivers);
  }

  SendResult trySend(const T& value) {
    T copy(value);
    return trySend(std::move(copy));
  }
  SendResult trySend(T&& value) {
    switchPoint();
    std::unique_lock lock(mutex_);
    Task* receiver = nullptr;
    Attempt attempt = attemptSend(value, receiver);
    lock.unlock();
    wake(receiver);
    return attempt == Attempt::done ? SendResult::sent
                                    : (attempt == Attempt::closed ? SendResult::closed : SendResult::full);
  }

  ReceiveResult<T> tryReceive() {
    switchPoint();
    std::unique_lock lock(mutex_);
    ReceiveResult<T> result{ReceiveStatus::received, std::nullopt};
    Task* sender = nullptr;
    Attempt attempt = attemptReceive(result.value, sender);
    lock.unlock();
    wake(sender);
    if (attempt == Attempt::mustWait) {
      result.status = ReceiveStatus::empty;
    } else if (!result.value.has_value()) {
      result.status = ReceiveStatus::closed;
    }
    return result;
  }

  SendResult sendUntil(T&& value, std::chrono::steady_clock::time_point deadline) {
    return detail::sendUntil(*this, value, deadline);
  }
  SendResult sendUntil(const T& value, std::chrono::steady_clock::time_point deadline) {
    T copy(value);
    return detail::sendUntil(*this, copy, deadline);
  }
  template <class Duration>
  SendResult sendUntil(T&& value, std::chrono::time_point<std::chrono::steady_clock, Duration> deadline) {
    return sendUntil(std::move(value), deadlineAt(deadline));
  }
  template <class Duration>
  SendResult sendUntil(const T& value, std::chrono::time_point<std::chrono::steady_clock, Duration> deadline) {
    return sendUntil(value, deadlineAt(deadline));
  }
  template <class Rep, class Period>
  SendResult sendFor(T&& value, std::chrono::duration<Rep, Period> timeout) {
    return sendUntil(std::move(value), deadlineAfter(timeout));
  }
  template <class Rep, class Period>
  SendResult sendFor(const T& value, std::chrono::duration<Rep, Period> timeout) {
    return sendUntil(value, deadlineAfter(timeout));
  }
  ReceiveResult<T> receiveUntil(std::chrono::steady_clock::time_point deadline) {
    return detail::receiveUntil(*this, deadline);
  }
  template <class Duration>
  ReceiveResult<T> receiveUntil(std::chrono::time_point<std::chrono::steady_clock, Duration> deadline) {
    return receiveUntil(deadlineAt(deadline));
  }
  template <class Rep, class Period>
  ReceiveResult<T> receiveFor(std::chrono::duration<Rep, Period> timeout) {
    return receiveUntil(deadlineAfter(timeout));
  }

  SendResult send(T&& value, std::stop_token stop) {
    return detail::sendUntil(*this, value, std::chrono::steady_clock::time_point::max(), stop);
  }
  SendResult send(const T& value, std::stop_token stop) {
    T copy(value);
    return detail::sendUntil(*this, copy, std::chrono::steady_clock::time_point::max(), stop);
  }
  SendResult sendUntil(T&& value, std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
    return detail::sendUntil(*this, value, deadline, stop);
  }
  SendResult sendUntil(const T& value, std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
    T copy(value);
    return detail::sendUntil(*this, copy, deadline, stop);
  }
  template <class Duration>
  SendResult sendUntil(T&& value, std::chrono::time_point<std::chrono::steady_clock, Duration> deadline,
                       std::stop_token stop) {
    return sendUntil(std::move(value), deadlineAt(deadline), std::move(stop));
  }
  template <class Duration>
  SendResult sendUntil(const T& value, std::chrono::time_point<std::chrono::steady_clock, Duration> deadline,
                       std::stop_token stop) {
    return sendUntil(value, deadlineAt(deadline), std::move(stop));
  }
  template <class Rep, class Period>
  SendResult sendFor(T&& value, std::chrono::duration<Rep, Period> timeout, std::stop_token stop) {
    return sendUntil(std::move(value), deadlineAfter(timeout), std::move(stop));
  }
  template <class Rep, class Period>
  SendResult sendFor(const T& value, std::chrono::duration<Rep, Period> timeout, std::stop_token stop) {
    return sendUntil(value, deadlineAfter(timeout), std::move(stop));
  }
  ReceiveResult<T> receive(std::stop_token stop) {
    return detail::receiveUntil(*this, std::chrono::steady_clock::time_point::max(), stop);
  }
  ReceiveResult<T> receiveUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
    return detail::receiveUntil(*this, deadline, stop);
  }
  template <class Duration>
  ReceiveResult<T> receiveUntil(std::chrono::time_point<std::chrono::steady_clock, Duration> deadline,
                                std::stop_token stop) {
    return receiveUntil(deadlineAt(deadline), std::move(stop));
  }
  template <class Rep, class Period>
  ReceiveResult<T> receiveFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop) {
    return receiveUntil(deadlineAfter(timeout), std::move(stop));
  }

  // Receives until the channel is closed and empty.
  class Iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;

    explicit Iterator(Channel* channel) : channel_(channel), current_(channel->receive()) {}
    T& operator*() { return *current_; }
    Iterator& operator++() {
      current_ = channel_->receive();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !current_.has_value(); }

   private:
    Channel* channel_;
    std::optional<T> current_;
  };

  Iterator begin() { return Iterator(this); }
  std::default_sentinel_t end() { return {}; }

 private:
  friend class Send<T>;
  friend class Receive<T>;

  enum class Attempt { done, mustWait, closed };

  // The two halves of every operation, with mutex_ held: they complete the
  // operation at once if they can, and name the waiter they completed with,
  // to be woken once the lock is released.  A receive on a closed, empty
  // channel is done and leaves `value` empty.
  Attempt attemptSend(T& value, Task*& receiverToWake) {
    Attempt attempt = attemptSendOnce(value, receiverToWake);
    refreshReadiness();
    return attempt;
  }

  Attempt attemptReceive(std::optional<T>& value, Task*& senderToWake) {
    Attempt attempt = attemptReceiveOnce(value, senderToWake);
    refreshReadiness();
    return attempt;
  }

  // A value that throws as it moves here would leave a waiter matched and
  // never woken, or a value taken from its place and never delivered: no
  // caller could put the channel right, so it ends the process.
  Attempt attemptSendOnce(T& value, Task*& receiverToWake) noexcept {
    if (closed_) {
      return Attempt::closed;
    }
    if (auto* receiver = receivers_.popClaimed()) {
      receiver->payload->emplace(std::move(value));
      receiverToWake = receiver->task;
      return Attempt::done;
    }
    if (buffer_.full()) {
      return Attempt::mustWait;
    }
    buffer_.push(std::move(value));
    return Attempt::done;
  }

  Attempt attemptReceiveOnce(std::optional<T>& value, Task*& senderToWake) noexcept {
    if (!buffer_.empty()) {
      value.emplace(buffer_.pop());
      if (auto* sender = senders_.popClaimed()) {  // its value takes the freed place
        buffer_.push(std::move(*sender->payload));
        senderToWake = sender->task;
      }
      return Attempt::done;
    }
    if (auto* sender = senders_.popClaimed()) {
      value.emplace(std::move(*sender->payload));
      senderToWake = sender->task;
      return Attempt::done;
    }
    return closed_ ? Attempt::done : Attempt::mustWait;
  }

  // With mutex_ held, after every change: whether a receive or a send could
  // complete at once, as a select reads it without the lock to skip the
  // channels that plainly cannot.  A waiter whose select another case won
  // still counts: the hint may say ready wrongly, never not ready.
  void refreshReadiness() {
    receivable_.store(!buffer_.empty() || !senders_.empty() || closed_, std::memory_order_relaxed);
    sendable_.store(!buffer_.full() || !receivers_.empty() || closed_, std::memory_order_relaxed);
  }

  static void wake(Task* task) {
    if (task != nullptr) {
      unpark(*task);
    }
  }

  std::mutex mutex_;
  detail::Ring<T> buffer_;
  detail::WaitList<T*> senders_;
  detail::WaitList<std::optional<T>*> receivers_;
  bool closed_ = false;
  std::atomic<bool> receivable_{false};
  std::atomic<bool> sendable_{true};
};

// Its cases in a select (select.hpp), here because its timed forms are such
// selects.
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
    detail::faultIfCaseWaits(waiter_.queued);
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
    detail::faultIfCaseWaits(waiter_.queued);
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

namespace detail {

// A value not sent goes back to the caller.
template <class T>
SendResult sendUntil(Channel<T>& channel, T& value, std::chrono::steady_clock::time_point deadline) {
  Send send(channel, std::move(value));
  Deadline expiry(deadline);
  SelectCase* cases[] = {&send, &expiry};
  if (selectAmong(cases, 2) == 0) {
    return SendResult::sent;
  }
  value = std::move(send.unsent());
  return SendResult::timedOut;
}

// What a receive case that completed took: a value, or word that the channel is closed.
template <class T>
ReceiveResult<T> received(Receive<T>& receive) {
  if (!receive.value.has_value()) {
    return {ReceiveStatus::closed, std::nullopt};
  }
  return {ReceiveStatus::received, std::move(receive.value)};
}

template <class T>
ReceiveResult<T> receiveUntil(Channel<T>& channel, std::chrono::steady_clock::time_point deadline) {
  Receive receive(channel);
  Deadline expiry(deadline);
  SelectCase* cases[] = {&receive, &expiry};
  if (selectAmong(cases, 2) == 1) {
    return {ReceiveStatus::timedOut, std::nullopt};
  }
  return received(receive);
}

// The stop forms try the channel before they look at the stop, so that what
// is ready at the call wins over a stop already requested: a select alone
// would pick between the two at random.  A wait for good has no deadline
// case, so that it counts as blocked for the every-task-blocked report.
template <class T>
SendResult sendUntil(Channel<T>& channel, T& value, std::chrono::steady_clock::time_point deadline,
                     const std::stop_token& stop) {
  switch (channel.trySend(std::move(value))) {
    case SendResult::sent:
      return SendResult::sent;
    case SendResult::closed:
      fault("send on a closed channel");
    default:
      break;
  }
  if (stop.stop_requested()) {
    return SendResult::stopped;
  }
  Send send(channel, std::move(value));
  Stopped stopped(stop);
  Deadline expiry(deadline);
  SelectCase* cases[] = {&send, &stopped, &expiry};
  const std::size_t picked = selectAmong(cases, deadline == std::chrono::steady_clock::time_point::max() ? 2 : 3);
  if (picked == 0) {
    return SendResult::sent;
  }
  value = std::move(send.unsent());
  return picked == 1 ? SendResult::stopped : SendResult::timedOut;
}

template <class T>
ReceiveResult<T> receiveUntil(Channel<T>& channel, std::chrono::steady_clock::time_point deadline,
                              const std::stop_token& stop) {
  ReceiveResult<T> ready = channel.tryReceive();
  if (ready.status != ReceiveStatus::empty) {
    return ready;
  }
  if (stop.stop_requested()) {
    return {ReceiveStatus::stopped, std::nullopt};
  }
  Receive receive(channel);
  Stopped stopped(stop);
  Deadline expiry(deadline);
  SelectCase* cases[] = {&receive, &stopped, &expiry};
  switch (selectAmong(cases, deadline == std::chrono::steady_clock::time_point::max() ? 2 : 3)) {
    case 0:
      return received(receive);
    case 1:
      return {ReceiveStatus::stopped, std::nullopt};
    default:
      return {ReceiveStatus::timedOut, std::nullopt};
  }
}

}  // namespace detail

}  // namespace runtime
