#include "runtime/join_handle.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <stop_token>
#include <utility>

#include "runtime/fault.hpp"
#include "runtime/src/relax_processor.hpp"
#include "runtime/src/spare_blocks.hpp"
#include "runtime/wait_list.hpp"

namespace runtime::detail {

namespace {

// Room for the join state of any result up to a few words; larger ones go
// to the allocator.
constexpr std::size_t joinStateRoom = 64;
// Spare blocks a thread keeps, and full lists of them kept between threads.
constexpr std::size_t spareLimit = 256;
constexpr std::size_t batchLimit = 32;

using SpareJoinStates = SpareBlocks<spareLimit, batchLimit>;
SpareJoinStates::Stock spareBatches;
thread_local SpareJoinStates threadSpares;

}  // namespace

void* JoinState::operator new(std::size_t size) {
  if (size > joinStateRoom) {
    return ::operator new(size);
  }
  void* block = threadSpares.take(spareBatches);
  return block != nullptr ? block : ::operator new(joinStateRoom);
}

void JoinState::operator delete(void* state, std::size_t size) noexcept {
  if (size > joinStateRoom) {
    ::operator delete(state);
    return;
  }
  threadSpares.keep(state, spareBatches);
}

void releaseSpareJoinStates() { threadSpares.release(spareBatches); }

void faultWithException(const char* what, const std::exception_ptr& error) noexcept {
  char message[256];
  std::size_t length = std::min(std::strlen(what), sizeof message - 1);
  std::memcpy(message, what, length);
  const char* text = "an exception of unknown type";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    text = exception.what();
  } catch (...) {
  }
  std::size_t more = std::min(std::strlen(text), sizeof message - 1 - length);
  std::memcpy(message + length, text, more);
  message[length + more] = '\0';
  fault(message);
}

// A wait that a stop request ended leaves its waiter on the stack of
// waiters, which finish() takes apart: so that waiter lives on the heap,
// held by the waiting task and by the stack, and whoever lets go second
// frees it.  Whoever claims its decision first wakes the task.  Waiters that
// stops ended come off the top of the stack as each such wait ends
// (pruneStopped), so that many stopped waits on a task that runs on do not
// pile up there: those under a waiter still listed stay until it is gone,
// which bounds them by the waits listed at once, not by all there were.
struct JoinState::StoppableWaiter final : Waiter {
  static constexpr int finishedCase = 0;
  static constexpr int stoppedCase = 1;

  explicit StoppableWaiter(Task& waiting) : Waiter{&waiting, nullptr, true} {}

  void letGo() {
    if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }

  bool stopped() const { return decision.winner() == stoppedCase; }

  // By finish(): the waiting task gone, or woken.
  void finished() {
    Task* waiting = task;
    const bool won = decision.claim(finishedCase);
    letGo();
    if (won) {
      unpark(*waiting);
    }
  }

  SelectDecision decision;
  std::atomic<int> holders{2};
};

void JoinState::wakeAll(Waiter* waiter) {
  while (waiter != nullptr) {
    Waiter* next = waiter->next;
    if (waiter->stoppable) {
      static_cast<StoppableWaiter*>(waiter)->finished();
    } else {
      unpark(*waiter->task);
    }
    waiter = next;
  }
}

void JoinState::finish(std::exception_ptr error) noexcept {
  error_ = std::move(error);
  // A joiner that finds the finished bit reads the exception at once, without
  // parking: exploration may run it anywhere between storing and publishing.
  switchPoint();
  std::uintptr_t word = word_.load(std::memory_order_relaxed);
  for (;;) {
    // A pruner holds the top of the stack for a few instructions, never
    // across a switch.
    if ((word & pruningBit) != 0) {
      relaxProcessor();
      word = word_.load(std::memory_order_relaxed);
    } else if (word_.compare_exchange_weak(word, finishedBit | (word & handleGoneBit), std::memory_order_acq_rel)) {
      break;
    }
  }
  auto* waiters = reinterpret_cast<Waiter*>(word & ~flagBits);
  if ((word & handleGoneBit) != 0) {
    if (error_) {
      faultWithException("exception escaped a task that nobody joined: ", error_);
    }
    delete this;
    // Nobody waits with the handle gone, but waiters that a stop ended may
    // still be listed.
    wakeAll(waiters);
    return;
  }
  // The handle may free the state from here on: only the waiters are left,
  // and they are on their own stacks or held by their own counts.
  wakeAll(waiters);
}

bool JoinState::enlist(Waiter& waiter) {
  std::uintptr_t word = word_.load(std::memory_order_acquire);
  // A task not yet finished keeps its record, which no other task has then.
  if ((word & finishedBit) == 0 && task_.load(std::memory_order_relaxed) == waiter.task) {
    fault("join or wait for a task from the task itself");
  }
  while ((word & finishedBit) == 0) {
    waiter.next = reinterpret_cast<Waiter*>(word & ~flagBits);
    // The task may finish between the check and the push: the exchange then
    // fails, and the loop finds the finished bit.
    switchPoint();
    if (word_.compare_exchange_weak(word, reinterpret_cast<std::uintptr_t>(&waiter) | (word & flagBits),
                                    std::memory_order_acq_rel, std::memory_order_acquire)) {
      return true;
    }
  }
  return false;
}

void JoinState::wait() {
  switchPoint();
  Waiter waiter{&currentTask(), nullptr};
  if (enlist(waiter)) {
    park({WaitReason::Join});
  }
}

void JoinState::pruneStopped() {
  // One pruner at a time, and never beside finish(): so no waiter it finds on
  // top can be freed meanwhile, or come back there as a new one at the same
  // address, and each exchange below takes exactly the waiter it read.
  // A pruner that found another at work waits for it rather than leave: the
  // other may have looked at this waiter before its stop, and passed it by.
  std::uintptr_t word = word_.load(std::memory_order_acquire);
  for (;;) {
    if ((word & finishedBit) != 0) {
      return;
    }
    if ((word & pruningBit) != 0) {
      relaxProcessor();
      word = word_.load(std::memory_order_acquire);
    } else if (word_.compare_exchange_weak(word, word | pruningBit, std::memory_order_acquire)) {
      break;
    }
  }
  word |= pruningBit;
  for (;;) {
    auto* top = reinterpret_cast<Waiter*>(word & ~flagBits);
    if (top == nullptr || !top->stoppable || !static_cast<StoppableWaiter*>(top)->stopped()) {
      break;
    }
    // A push meanwhile fails the exchange, which then reads the new top.
    std::uintptr_t below = reinterpret_cast<std::uintptr_t>(top->next) | (word & flagBits);
    if (word_.compare_exchange_weak(word, below, std::memory_order_acq_rel, std::memory_order_acquire)) {
      static_cast<StoppableWaiter*>(top)->letGo();
      word = below;
    }
  }
  word_.fetch_and(~pruningBit, std::memory_order_release);
}

bool JoinState::wait(const std::stop_token& stop) {
  switchPoint();
  if (finished()) {
    return true;
  }
  if (stop.stop_requested()) {
    return false;
  }
  auto* waiter = new StoppableWaiter(currentTask());
  if (!enlist(*waiter)) {
    delete waiter;
    return true;
  }
  {
    // A stop requested since the check must still win: a callback
    // registered after the request runs at once.
    switchPoint();
    std::stop_callback onStop(stop, StopClaim{waiter->task, &waiter->decision, StoppableWaiter::stoppedCase});
    park({WaitReason::Join});
  }
  const bool finishedFirst = waiter->decision.winner() == StoppableWaiter::finishedCase;
  if (!finishedFirst) {
    pruneStopped();
  }
  waiter->letGo();
  return finishedFirst;
}

bool JoinState::finished() const { return (word_.load(std::memory_order_acquire) & finishedBit) != 0; }

void JoinState::dropHandle() noexcept {
  if ((word_.fetch_or(handleGoneBit, std::memory_order_acq_rel) & finishedBit) == 0) {
    return;  // the task frees the state when it finishes
  }
  if (error_) {
    faultWithException("exception escaped a task that nobody joined: ", error_);
  }
  delete this;
}

}  // namespace runtime::detail
