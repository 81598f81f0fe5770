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
// while a sender is blocked, and closing twice are faults that end the process.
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
// To wait on several channels at once, see select.hpp; its channel cases,
// Receive(channel) and Send(channel, value), are defined here.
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

#include <atomic>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include "deadline.hpp"
#include "fault.hpp"
#include "parking.hpp"
#include "ring.hpp"
#include "select_case.hpp"
#include "timed_parking.hpp"
#include "wait_list.hpp"

namespace runtime {

enum class SendResult { sent, full, closed, timedOut };
enum class ReceiveStatus { received, empty, closed, timedOut };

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
}  // namespace detail

template <class T>
class Send;
template <class T>
class Receive;

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : buffer_(capacity) { refreshReadiness(); }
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
        lock.unlock();
        park({detail::WaitReason::Send, buffer_.capacity()});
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
      lock.unlock();
      park({detail::WaitReason::Receive, buffer_.capacity()});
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

  Attempt attemptSendOnce(T& value, Task*& receiverToWake) {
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

  Attempt attemptReceiveOnce(std::optional<T>& value, Task*& senderToWake) {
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

template <class T>
ReceiveResult<T> receiveUntil(Channel<T>& channel, std::chrono::steady_clock::time_point deadline) {
  Receive receive(channel);
  Deadline expiry(deadline);
  SelectCase* cases[] = {&receive, &expiry};
  if (selectAmong(cases, 2) == 1) {
    return {ReceiveStatus::timedOut, std::nullopt};
  }
  if (!receive.value.has_value()) {
    return {ReceiveStatus::closed, std::nullopt};
  }
  return {ReceiveStatus::received, std::move(receive.value)};
}

}  // namespace detail

}  // namespace runtime
