#pragma once
// The benchmarks' view of Boost.Fiber, shaped like our runtime's API so that
// the same benchmark bodies run on it.

#include <boost/fiber/all.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

struct TaskLayer {
  // Boost's buffered channel needs a power-of-two capacity of at least 2 and
  // keeps one slot free, so capacity 8 holds 7 values; capacity 0 is its
  // unbuffered (rendezvous) channel.
  template <class T>
  class Channel {
   public:
    explicit Channel(std::size_t capacity) {
      if (capacity == 0) {
        unbuffered_.emplace();
      } else {
        std::size_t slots = 2;
        while (slots < capacity) {
          slots *= 2;
        }
        buffered_.emplace(slots);
      }
    }

    void send(T value) {
      if (unbuffered_) {
        unbuffered_->push(std::move(value));
      } else {
        buffered_->push(std::move(value));
      }
    }

    std::optional<T> receive() {
      T value;
      auto status = unbuffered_ ? unbuffered_->pop(value) : buffered_->pop(value);
      if (status != boost::fibers::channel_op_status::success) {
        return std::nullopt;
      }
      return value;
    }

    void close() {
      if (unbuffered_) {
        unbuffered_->close();
      } else {
        buffered_->close();
      }
    }

   private:
    std::optional<boost::fibers::unbuffered_channel<T>> unbuffered_;
    std::optional<boost::fibers::buffered_channel<T>> buffered_;
  };

  using Mutex = boost::fibers::mutex;

  // Boost.Fiber has no wait group; this is the usual one on its mutex and
  // condition variable, which block the fiber, not the thread.
  class WaitGroup {
   public:
    void add(int n) {
      std::unique_lock lock(mutex_);
      count_ += n;
      if (count_ == 0) {
        zero_.notify_all();
      }
    }
    void done() { add(-1); }
    void wait() {
      std::unique_lock lock(mutex_);
      zero_.wait(lock, [this] { return count_ == 0; });
    }

   private:
    boost::fibers::mutex mutex_;
    boost::fibers::condition_variable zero_;
    std::int64_t count_ = 0;
  };

  // With more than one thread, every thread joins Boost's work-stealing
  // scheduler; the helper threads only serve fibers until the session ends.
  // With one, Boost's default single-threaded scheduler runs everything.
  class Session {
   public:
    explicit Session(int workerThreads) : workerThreads_(workerThreads) {
      if (workerThreads_ <= 1) {
        return;
      }
      auto threads = static_cast<std::uint32_t>(workerThreads_);
      for (int i = 1; i < workerThreads_; ++i) {
        helpers_.emplace_back([this, threads] {
          boost::fibers::use_scheduling_algorithm<boost::fibers::algo::work_stealing>(threads);
          std::unique_lock lock(mutex_);
          ended_.wait(lock, [this] { return end_; });
        });
      }
      boost::fibers::use_scheduling_algorithm<boost::fibers::algo::work_stealing>(threads);
    }
    ~Session() {
      {
        std::unique_lock lock(mutex_);
        end_ = true;
      }
      ended_.notify_all();
      for (std::thread& helper : helpers_) {
        helper.join();
      }
    }

   private:
    int workerThreads_;
    std::vector<std::thread> helpers_;
    boost::fibers::mutex mutex_;
    boost::fibers::condition_variable ended_;
    bool end_ = false;
  };

  // The same stack size as our lightweight tasks, so that memory compares
  // like with like.
  static constexpr std::size_t stackSize = 64 * 1024;

  template <class Body>
  static void start(Body&& body) {
    boost::fibers::fiber(std::allocator_arg, boost::fibers::fixedsize_stack(stackSize), std::forward<Body>(body))
        .detach();
  }

  // A fiber's join() gives back no value: the body's goes through a captured
  // variable, which costs less than a promise and future would.
  template <class Body>
  static auto startAndJoin(Body&& body) {
    std::invoke_result_t<Body&> value{};
    boost::fibers::fiber(std::allocator_arg, boost::fibers::fixedsize_stack(stackSize), [&] { value = body(); }).join();
    return value;
  }

  static void yield() { boost::this_fiber::yield(); }
};
