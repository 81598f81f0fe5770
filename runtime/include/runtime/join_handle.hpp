#pragma once
// JoinHandle<T>: the outcome of a started task, whose body returns T (void
// for none).  start() returns one (task.hpp).
//
// join() parks the caller until the task has ended (its body returned or
// threw, and its captures were destroyed), then returns the body's value or
// rethrows its exception; it may be called once.  wait() parks until the
// task has ended without taking the outcome, from any number of tasks at
// once (but not while join() or detach() runs on the same handle);
// finished() says whether it has ended, without waiting.  Everything
// the task did is visible to whoever join() or wait() returned to.
//
// With a std::stop_token (task_group.hpp), join(stopToken) and
// wait(stopToken) also end once stop is requested.  join(stopToken) returns
// the value in a std::optional (for a void task, true), or an empty one
// (false) if a stop ended it first; a task's exception is rethrown as by
// join().  A stopped join leaves the handle as it was, to join again or
// drop.  wait(stopToken) returns whether the task has ended.  A task that
// has ended by the call wins over a stop requested before it.
//
// How the end reaches a joiner (JoinState below, join_handle.cpp): one word
// holds whether the task has finished and a stack of waiting joiners.  A
// joiner pushes its node with a compare-and-swap that fails once the
// finished bit is set, and then reads the outcome without parking; the
// task's end stores its outcome, then swaps the finished bit in and takes
// the whole stack in the same exchange, and wakes every node on it.  So each
// joiner either sees the bit or is on the stack the end takes: no wake is
// lost, and the exchange carries the outcome to every joiner.  A wait that a
// stop ended takes such waiters off the top of the stack as it leaves; only
// those under a waiter still listed stay there until it goes.
//
// A join or wait from the task itself would never return: it is a fault.
//
// Dropping the handle, or detach(), lets the task run on alone.  An
// exception is never lost quietly: one that escapes a task whose handle is
// gone, or that is still in a handle nobody joined when it is dropped, ends
// the process with a fault that names it.
//
//   runtime::JoinHandle<int> answer = runtime::start([] { return 6 * 7; });
//   int value = answer.join();  // 42, or the task's exception rethrown
//   if (std::optional<int> early = other.join(stop)) { use(*early); }  // empty if stopped first

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "fault.hpp"
#include "parking.hpp"
#include "scope_exit.hpp"

namespace runtime {

namespace detail {

// Ends the process with `what` followed by what the exception says.
[[noreturn]] void faultWithException(const char* what, const std::exception_ptr& error) noexcept;

// Shared by a task and its handle, and freed by whichever lets go second.
// One word holds the whole state: whether the task has finished, whether
// the handle is gone, and the waiters, a stack of nodes on their own
// stacks.  So a task nobody joins costs its start one allocation and two
// atomic operations, and no lock.
class JoinState {
 public:
  JoinState() = default;
  JoinState(const JoinState&) = delete;
  JoinState& operator=(const JoinState&) = delete;

  // By the task as its body begins, so that a wait for its end from the
  // task itself, which would never return, is a fault instead.
  void begin(Task& task) { task_.store(&task, std::memory_order_relaxed); }
  // By the task, once its value and its captures' end are settled: wakes
  // every waiter.  The last the task does with the state.
  void finish(std::exception_ptr error) noexcept;
  void wait();
  // As wait(), or until stop is requested: true if the task has finished.
  bool wait(const std::stop_token& stop);
  bool finished() const;
  // The task's exception, if any, once wait() has returned.
  std::exception_ptr takeError() { return std::exchange(error_, nullptr); }
  // The last the handle does with the state.
  void dropHandle() noexcept;

  // A state is mostly made on one worker and let go on another: small ones
  // are recycled between threads in batches, not one by one through the
  // allocator, whose lock the two would contend for on every task.
  static void* operator new(std::size_t size);
  static void operator delete(void* state, std::size_t size) noexcept;
  static void* operator new(std::size_t size, std::align_val_t alignment) { return ::operator new(size, alignment); }
  static void operator delete(void* state, std::align_val_t alignment) noexcept { ::operator delete(state, alignment); }

 protected:
  virtual ~JoinState() = default;

 private:
  struct alignas(8) Waiter {
    Task* task;
    Waiter* next;
    bool stoppable = false;  // then it is a StoppableWaiter
  };
  struct StoppableWaiter;

  // Lists `waiter` unless the task has finished; false if it has.
  bool enlist(Waiter& waiter);
  // By a waiter that a stop ended: takes the waiters that stops ended off
  // the top of the stack.
  void pruneStopped();
  static void wakeAll(Waiter* waiter);
  static constexpr std::uintptr_t finishedBit = 1;
  static constexpr std::uintptr_t handleGoneBit = 2;
  static constexpr std::uintptr_t pruningBit = 4;  // one waiter prunes, and finish() waits for it
  static constexpr std::uintptr_t flagBits = finishedBit | handleGoneBit | pruningBit;
  static_assert(alignof(Waiter) > flagBits, "waiter addresses leave the flag bits free");

  std::atomic<std::uintptr_t> word_{0};
  std::exception_ptr error_;  // written before finishing, read after
  std::atomic<Task*> task_{nullptr};
};

// Frees the calling thread's spare join states and those kept between
// threads: collect() calls it.
void releaseSpareJoinStates();

template <class T>
class JoinResult final : public JoinState {
 public:
  std::optional<T> value;
};

template <>
class JoinResult<void> final : public JoinState {};

}  // namespace detail

template <class T>
class JoinHandle {
  static_assert(!std::is_reference_v<T>, "a task returns a value, not a reference");

 public:
  JoinHandle() = default;
  explicit JoinHandle(detail::JoinResult<T>* state) : state_(state) {}
  JoinHandle(JoinHandle&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~JoinHandle() { detach(); }

  // Whether the handle still stands for a task: not joined, detached or moved from.
  bool joinable() const { return state_ != nullptr; }

  T join() {
    if (state_ == nullptr) {
      detail::fault("join of a task that was already joined or detached");
    }
    state_->wait();
    detail::JoinResult<T>* state = std::exchange(state_, nullptr);
    // On every way out: a value whose move throws must not keep the outcome.
    ScopeExit letGo([state] { state->dropHandle(); });
    if (std::exception_ptr error = state->takeError()) {
      std::rethrow_exception(error);
    }
    if constexpr (std::is_void_v<T>) {
      return;
    } else {
      return std::move(*state->value);  // before letGo runs
    }
  }

  // std::optional<T>, or bool for a void task: empty (false) if stopped.
  using StoppableOutcome = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

  StoppableOutcome join(std::stop_token stop) {
    if (state_ == nullptr) {
      detail::fault("join of a task that was already joined or detached");
    }
    if (!state_->wait(stop)) {
      return StoppableOutcome();
    }
    if constexpr (std::is_void_v<T>) {
      join();
      return true;
    } else {
      return join();
    }
  }

  void wait() const {
    if (state_ != nullptr) {
      state_->wait();
    }
  }
  bool wait(std::stop_token stop) const { return state_ == nullptr || state_->wait(stop); }
  bool finished() const { return state_ == nullptr || state_->finished(); }

  void detach() {
    if (state_ != nullptr) {
      std::exchange(state_, nullptr)->dropHandle();
    }
  }

 private:
  detail::JoinResult<T>* state_ = nullptr;
};

}  // namespace runtime
