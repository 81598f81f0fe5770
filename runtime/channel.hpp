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
// What a sender did before send() is visible to the receiver that takes its
// value; what the closer did before close() is visible to every receive that
// reports the channel closed.
//
//   runtime::Channel<int> numbers(8);
//   runtime::start([&] { numbers.send(1); numbers.close(); });
//   for (int number : numbers) { use(number); }  // receives until closed

#include <cstddef>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include "fault.hpp"
#include "parking.hpp"
#include "ring.hpp"
#include "wait_list.hpp"

namespace runtime {

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : buffer_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void send(T value) {
    switchPoint();
    std::unique_lock lock(mutex_);
    if (closed_) {
      detail::fault("send on a closed channel");
    }
    if (auto* receiver = receivers_.pop()) {
      receiver->payload->emplace(std::move(value));
      lock.unlock();
      unpark(*receiver->task);
    } else if (!buffer_.full()) {
      buffer_.push(std::move(value));
    } else {
      detail::Waiter<T*> sender{&currentTask(), &value};
      senders_.push(sender);
      lock.unlock();
      park({detail::WaitReason::Send, buffer_.capacity()});
    }
  }

  std::optional<T> receive() {
    switchPoint();
    std::unique_lock lock(mutex_);
    std::optional<T> value;
    auto* sender = senders_.pop();
    if (!buffer_.empty()) {
      value.emplace(buffer_.pop());
      if (sender != nullptr) {
        buffer_.push(std::move(*sender->payload));
      }
    } else if (sender != nullptr) {
      value.emplace(std::move(*sender->payload));
    } else if (!closed_) {
      detail::Waiter<std::optional<T>*> receiver{&currentTask(), &value};
      receivers_.push(receiver);
      lock.unlock();
      park({detail::WaitReason::Receive, buffer_.capacity()});
      return value;
    }
    lock.unlock();
    if (sender != nullptr) {
      unpark(*sender->task);
    }
    return value;
  }

  void close() {
    switchPoint();
    std::unique_lock lock(mutex_);
    if (closed_) {
      detail::fault("close of a closed channel");
    }
    if (!senders_.empty()) {
      detail::fault("close of a channel with a blocked sender");
    }
    closed_ = true;
    auto* receivers = receivers_.takeAll();
    lock.unlock();
    detail::unparkAll(receivers);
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
  std::mutex mutex_;
  detail::Ring<T> buffer_;
  detail::WaitList<T*> senders_;
  detail::WaitList<std::optional<T>*> receivers_;
  bool closed_ = false;
};

}  // namespace runtime
