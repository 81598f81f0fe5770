#include "runtime/join_handle.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "runtime/fault.hpp"
#include "runtime/src/spare_blocks.hpp"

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

void JoinState::finish(std::exception_ptr error) noexcept {
  error_ = std::move(error);
  // A joiner that finds the finished bit reads the exception at once, without
  // parking: exploration may run it anywhere between storing and publishing.
  switchPoint();
  std::uintptr_t word = word_.load(std::memory_order_relaxed);
  while (!word_.compare_exchange_weak(word, finishedBit | (word & handleGoneBit), std::memory_order_acq_rel)) {
  }
  if ((word & handleGoneBit) != 0) {
    if (error_) {
      faultWithException("exception escaped a task that nobody joined: ", error_);
    }
    delete this;
    return;
  }
  // The handle may free the state from here on: only the waiters are left,
  // and they are on their own stacks.
  auto* waiter = reinterpret_cast<Waiter*>(word & ~flagBits);
  while (waiter != nullptr) {
    Waiter* next = waiter->next;
    unpark(*waiter->task);
    waiter = next;
  }
}

void JoinState::wait() {
  switchPoint();
  Waiter waiter{&currentTask(), nullptr};
  std::uintptr_t word = word_.load(std::memory_order_acquire);
  while ((word & finishedBit) == 0) {
    waiter.next = reinterpret_cast<Waiter*>(word & ~flagBits);
    // The task may finish between the check and the push: the exchange then
    // fails, and the loop finds the finished bit.
    switchPoint();
    if (word_.compare_exchange_weak(word, reinterpret_cast<std::uintptr_t>(&waiter) | (word & flagBits),
                                    std::memory_order_acq_rel, std::memory_order_acquire)) {
      park({WaitReason::Join});
      return;
    }
  }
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
